/*
 * Turns the relay's command-line words into a checked RelayConfig, or into an error text. Parsing
 * runs in two steps: the option library stores the words as text in Words, then parse_command_line
 * converts them over the defaults already standing in the config. Rules that span options or need
 * the environment, such as the TLS pair and the data folder, come last. The help and version texts
 * are built from the same option declarations, set up afresh for each call.
 */
#include "relay/config.hpp"

#include "cli/command_line.hpp"
#include "link/address.hpp"

#include <charconv>
#include <string_view>
#include <vector>

namespace kestrum::tools::relay {

namespace {

// Accepts only a whole word of digits: "12x" fails because the parse stops before the end, an
// empty word fails, and a number too large for Integer gives a range error instead of wrapping.
// For the unsigned types used here a leading minus is refused too.
template <typename Integer>
std::optional<Integer> parse_unsigned(std::string_view text) {
    Integer value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::chrono::milliseconds> parse_seconds(std::string_view text) {
    auto seconds = parse_unsigned<std::uint32_t>(text);
    // Zero is refused, so a time limit cannot be switched off by giving 0.
    if (!seconds || *seconds == 0) {
        return std::nullopt;
    }
    // Widening to milliseconds cannot overflow: the largest 32-bit count, 4294967295 s, becomes
    // 4294967295000 ms.
    return std::chrono::seconds(*seconds);
}

}  // namespace

// An empty path means that no folder is known; parse_command_line turns it into an error.
std::filesystem::path default_data_dir(const cli::EnvironmentLookup& environment) {
    auto home = cli::data_home(environment);
    return home ? *home / "kestrum-relay" : std::filesystem::path();
}

template <typename Endpoint>
std::optional<Endpoint> parse_endpoint(std::string_view text) {
    return link::parse_endpoint<Endpoint>(text);
}

// The template's body is visible only in this source file, so other files link against these two
// instantiations; another endpoint type needs a line of its own.
template std::optional<asio::ip::tcp::endpoint> parse_endpoint(std::string_view);
template std::optional<asio::ip::udp::endpoint> parse_endpoint(std::string_view);

namespace {

// The command line's words as they were given; checked once CLI11 has read them.
struct Words {
    // An unset optional means the option was not given, which differs from an empty word: an empty
    // --data is an error, an absent one selects the default folder.
    std::optional<std::string> listen;
    std::optional<std::string> udp;
    std::optional<std::string> tls_cert;
    std::optional<std::string> tls_key;
    std::optional<std::string> data;
    std::optional<std::string> max_connections;
    std::optional<std::string> connect_limit;
    std::optional<std::string> connect_window;
    std::optional<std::string> hello_timeout;
    std::optional<std::string> answer_timeout;
    std::optional<std::string> pending_per_address;
    std::optional<std::string> pending_per_network;
    std::optional<std::string> hosts_per_address;
    std::optional<std::string> registrations_per_day;
    std::optional<std::string> expire_days;
    std::optional<std::string> write_timeout;
    std::optional<std::string> host_silence;
};

// Binds the options to fields of `words` that are filled later, during parsing, so `words` must
// stay in place until then. The defaults quoted in the help texts are typed by hand and have to
// match the initial values in RelayConfig, for instance 10 seconds for --connect-window against
// 10'000 ms there.
void declare(cli::CommandLine& line, Words& words) {
    auto& app = line.app();
    app.add_option("--listen", words.listen,
                   "TCP address for hosts and viewers (default 127.0.0.1:7070)")
        ->type_name("ADDR:PORT");
    app.add_option("--udp", words.udp, "UDP address for media datagrams (default 127.0.0.1:7071)")
        ->type_name("ADDR:PORT");
    app.add_option("--tls-cert", words.tls_cert,
                   "serve TLS on the TCP port with this certificate chain")
        ->type_name("PEM");
    app.add_option("--tls-key", words.tls_key, "... and this private key (both or neither)")
        ->type_name("PEM");
    app.add_option("--data", words.data,
                   "data folder (default $XDG_DATA_HOME/kestrum-relay or\n"
                   "~/.local/share/kestrum-relay)")
        ->type_name("DIR");
    app.add_option("--max-connections", words.max_connections,
                   "open TCP connections at most (default 256)")
        ->type_name("N");
    app.add_option("--connect-limit", words.connect_limit,
                   "Connects (and registrations) per source address (default 10)")
        ->type_name("N");
    app.add_option("--connect-window", words.connect_window,
                   "... within this many seconds (default 10)")
        ->type_name("SECONDS");
    app.add_option("--pending-per-address", words.pending_per_address,
                   "unauthenticated connections per source address (default 8)")
        ->type_name("N");
    app.add_option("--pending-per-network", words.pending_per_network,
                   "... per /24 (IPv4) or /64 (IPv6) network (default 64)")
        ->type_name("N");
    app.add_option("--hosts-per-address", words.hosts_per_address,
                   "registered hosts online per source address (default 8)")
        ->type_name("N");
    app.add_option("--registrations-per-day", words.registrations_per_day,
                   "new host IDs per source address (per /64 for IPv6) a day (default 20)")
        ->type_name("N");
    app.add_option("--expire-days", words.expire_days,
                   "forget registrations not seen for this many days (default 30)")
        ->type_name("DAYS");
    app.add_option("--hello-timeout", words.hello_timeout,
                   "time from accepting a connection to its Hello and, for a viewer, its\n"
                   "Connect, however slowly they trickle in (default 5)")
        ->type_name("SECONDS");
    app.add_option("--answer-timeout", words.answer_timeout,
                   "time for a host to answer its challenge (default 5)")
        ->type_name("SECONDS");
    app.add_option("--write-timeout", words.write_timeout,
                   "a peer that takes no forwarded bytes this long is dropped (default 5)")
        ->type_name("SECONDS");
    app.add_option("--host-silence", words.host_silence,
                   "a host sending keepalives that is silent this long is dropped (default 30)")
        ->type_name("SECONDS");
}

// Keeps the options and their targets together. words comes before line so that it exists first
// and is destroyed last. The options refer to this very object's words, so it should not be copied
// or moved.
struct RelayCommandLine {
    Words words;
    cli::CommandLine line{"kestrum-relay",
                          "Joins viewers to registered hosts and forwards their traffic."};
    RelayCommandLine() { declare(line, words); }
};

// A number of seconds, a count or an address that does not parse.
std::string bad_value(std::string_view option, const std::optional<std::string>& word) {
    // The text is also built for options that were not given, where there is no word to quote,
    // hence the empty fallback.
    return "bad value for " + std::string(option) + ": " + word.value_or("");
}

// Reads --OPTION's word into `value`; the refusal names the option and the word.
template <typename Value, typename Parse>
std::expected<void, std::string> read_value(const std::optional<std::string>& word,
                                            std::string_view option, Value& value, Parse parse) {
    return cli::read_word(word, value, parse, bad_value(option, word));
}

std::optional<std::size_t> parse_count(std::string_view text) {
    auto number = parse_unsigned<std::size_t>(text);
    // Zero is refused here as well: in Admission, for example, a limit of 0 connections would turn
    // everyone away.
    if (!number || *number == 0) {
        return std::nullopt;
    }
    return number;
}

std::optional<std::chrono::hours> parse_days(std::string_view text) {
    auto days = parse_unsigned<std::uint32_t>(text);
    // The ceiling keeps the 32-bit product below in range: 36500 * 24 is 876000 hours, while 200
    // million days would wrap.
    if (!days || *days == 0 || *days > 36500) {
        return std::nullopt;
    }
    return std::chrono::hours(24 * *days);
}

}  // namespace

std::string usage_text() {
    return RelayCommandLine().line.help();
}

std::string version_text() {
    return RelayCommandLine().line.version() + "\n";
}

std::expected<CommandLine, std::string> parse_command_line(
    std::span<const char* const> args, const cli::EnvironmentLookup& environment) {
    RelayCommandLine command_line;
    const Words& words = command_line.words;
    std::vector<std::string_view> texts(args.begin(), args.end());
    auto request = command_line.line.parse(texts);
    if (!request) {
        return std::unexpected(request.error());
    }
    CommandLine result;
    // Help and version return before the option values are checked, so their config holds just the
    // defaults and an empty data folder.
    if (*request != cli::Request::Run) {
        result.action = *request == cli::Request::Help ? CommandLineAction::ShowHelp
                                                       : CommandLineAction::ShowVersion;
        return result;
    }
    RelayConfig& config = result.config;
    // The braces evaluate the reads from top to bottom before first_error sees them, so a bad word
    // does not stop later options from being stored. The partly filled config is dropped when the
    // error is returned.
    auto read = cli::first_error({
        read_value(words.listen, "--listen", config.listen,
                   parse_endpoint<asio::ip::tcp::endpoint>),
        read_value(words.udp, "--udp", config.udp, parse_endpoint<asio::ip::udp::endpoint>),
        read_value(words.max_connections, "--max-connections", config.max_connections, parse_count),
        read_value(words.connect_limit, "--connect-limit", config.connect_limit, parse_count),
        read_value(words.connect_window, "--connect-window", config.connect_window, parse_seconds),
        read_value(words.hello_timeout, "--hello-timeout", config.hello_timeout, parse_seconds),
        read_value(words.answer_timeout, "--answer-timeout", config.answer_timeout, parse_seconds),
        read_value(words.pending_per_address, "--pending-per-address", config.pending_per_address,
                   parse_count),
        read_value(words.pending_per_network, "--pending-per-network", config.pending_per_network,
                   parse_count),
        read_value(words.hosts_per_address, "--hosts-per-address", config.hosts_per_address,
                   parse_count),
        read_value(words.registrations_per_day, "--registrations-per-day",
                   config.registrations_per_day, parse_count),
        read_value(words.expire_days, "--expire-days", config.expire_after, parse_days),
        read_value(words.write_timeout, "--write-timeout", config.write_timeout, parse_seconds),
        read_value(words.host_silence, "--host-silence", config.host_silence, parse_seconds),
    });
    if (!read) {
        return std::unexpected(read.error());
    }
    if (words.data && words.data->empty()) {
        return std::unexpected(bad_value("--data", words.data));
    }
    // Unequal has_value() results mean that exactly one was given. Past this check, testing the
    // certificate alone is enough to dereference both.
    if (words.tls_cert.has_value() != words.tls_key.has_value()) {
        return std::unexpected(std::string("--tls-cert and --tls-key go together"));
    }
    if (words.tls_cert) {
        config.tls = TlsFiles{*words.tls_cert, *words.tls_key};
    }
    config.data_dir =
        words.data ? std::filesystem::path(*words.data) : default_data_dir(environment);
    // Only the default can be empty at this point, since an empty --data was refused above.
    if (config.data_dir.empty()) {
        return std::unexpected(std::string("no data folder: set --data, XDG_DATA_HOME or HOME"));
    }
    return result;
}

}  // namespace kestrum::tools::relay
