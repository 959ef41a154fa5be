#include "options.hpp"

#include "cli/command_line.hpp"
#include "link/address.hpp"

#include <charconv>

namespace kestrum::tools {

namespace {

// Takes the whole text as a decimal number or nothing at all: "30" and "-5" pass, while "30x",
// "+30", " 30", the empty text and a number too large for long long do not. Callers check the
// range.
std::optional<long long> parse_number(std::string_view text) {
    long long value = 0;
    const auto* end = text.data() + text.size();
    auto [ptr, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || ptr != end || text.empty()) {
        return std::nullopt;
    }
    return value;
}

// "4000000", "4000k" or "4M".
std::optional<int> parse_bitrate(std::string_view text) {
    long long scale = 1;
    if (!text.empty() && (text.back() == 'k' || text.back() == 'K')) {
        scale = 1000;
        text.remove_suffix(1);
    } else if (!text.empty() && (text.back() == 'm' || text.back() == 'M')) {
        scale = 1'000'000;
        text.remove_suffix(1);
    }
    auto value = parse_number(text);
    // The limit is divided by the scale, and the value is not multiplied first, so a huge number
    // cannot overflow. For "4000k" the upper limit is 100,000,000 / 1000 = 100,000; 4000 is below
    // it, and the result is 4,000,000, which fits an int.
    if (!value || *value < 10'000 / scale || *value > 100'000'000 / scale) {
        return std::nullopt;
    }
    return static_cast<int>(*value * scale);
}

// A reader of whole numbers from `least` to `most`.
auto number_from(int least, int most) {
    // The limits are captured by value because the reader is used after this call has returned.
    return [least, most](std::string_view text) -> std::optional<int> {
        auto value = parse_number(text);
        if (!value || *value < least || *value > most) {
            return std::nullopt;
        }
        return static_cast<int>(*value);
    };
}

std::optional<std::pair<int, int>> parse_size(std::string_view text) {
    // Splits at the first x, so "1280x720" gives 1280 and 720. In "1280x720x2" the second x stays
    // in the height, which then fails to parse.
    const auto cross = text.find_first_of("xX");
    if (cross == std::string_view::npos) {
        return std::nullopt;
    }
    auto width = parse_number(text.substr(0, cross));
    auto height = parse_number(text.substr(cross + 1));
    if (!width || !height) {
        return std::nullopt;
    }
    // Checked as long long, before the casts to int below, so an oversized number is rejected and
    // not cut down to one that seems to fit. 1280 and 720 pass; 721 fails for being odd.
    const auto fits = [](long long side) { return side >= 16 && side <= 4096 && side % 2 == 0; };
    if (!fits(*width) || !fits(*height)) {
        return std::nullopt;
    }
    return std::pair{static_cast<int>(*width), static_cast<int>(*height)};
}

// Serves the TCP and the UDP endpoint alike. The endpoint is assigned only once the text has
// parsed, so a failure leaves the earlier value. `source` names the variable or option at the
// start of the error message.
template <typename Endpoint>
std::expected<void, std::string> set_endpoint(Endpoint& endpoint, std::string_view text,
                                              std::string_view source) {
    auto parsed = parse_socket_address(text);
    if (!parsed) {
        return std::unexpected(std::string(source) +
                               ": not an IP address and port: " + std::string(text));
    }
    endpoint = Endpoint(parsed->first, parsed->second);
    return {};
}

}  // namespace

std::optional<std::pair<asio::ip::address, std::uint16_t>> parse_socket_address(
    std::string_view text) {
    // The link:: prefix matters: without it the call would find this function itself and recurse.
    auto parsed = link::parse_socket_address(text);
    if (!parsed || parsed->second == 0) {
        return std::nullopt;  // a relay is never on port 0
    }
    return parsed;
}

namespace {

constexpr const char* kDescription =
    "Registers with the relay under its own key and sends its picture to viewers that prove\n"
    "the password.";

constexpr const char* kFooter =
    "The password comes from KESTRUM_HOST_PASSWORD; without it a random one is printed.";

// The command line's words as they were given; checked once CLI11 has read them.
struct Words {
    std::optional<std::string> relay;
    std::optional<std::string> relay_udp;
    std::optional<std::string> tls_ca;
    std::optional<std::string> tls_name;
    std::optional<std::string> data;
    std::optional<std::string> size;
    std::optional<std::string> fps;
    std::optional<std::string> bitrate;
    std::optional<std::string> source;
    std::optional<std::string> encoder_threads;
    std::optional<std::string> fec;
    bool unpaced = false;
    bool fixed_bitrate = false;
    bool deny = false;
    std::optional<std::string> log_input;
};

void declare(cli::CommandLine& line, Words& words) {
    auto& app = line.app();
    app.add_option("--relay", words.relay,
                   "relay stream address (KESTRUM_RELAY, default 127.0.0.1:7070)")
        ->type_name("IP:PORT");
    app.add_option("--relay-udp", words.relay_udp,
                   "relay datagram address (KESTRUM_RELAY_UDP, default 127.0.0.1:7071)")
        ->type_name("IP:PORT");
    app.add_option("--tls-ca", words.tls_ca,
                   "trusted certificates, PEM (KESTRUM_TLS_CA; relays not on loopback)")
        ->type_name("FILE");
    app.add_option("--tls-name", words.tls_name,
                   "name on the relay's certificate (KESTRUM_TLS_NAME)")
        ->type_name("NAME");
    app.add_option("--data", words.data, "key and ID folder (default $XDG_DATA_HOME/kestrum-host)")
        ->type_name("DIR");
    app.add_option("--size", words.size,
                   "picture size of synthetic and desktop (default 1280x720; x11 uses\n"
                   "the display's)")
        ->type_name("WxH");
    app.add_option("--fps", words.fps, "pictures per second (default 30)")->type_name("N");
    app.add_option("--bitrate", words.bitrate,
                   "video bitrate, k and M suffixes allowed (default 4M): the most it sends,\n"
                   "less when the viewer reports that less gets through")
        ->type_name("BPS");
    app.add_flag("--fixed-bitrate", words.fixed_bitrate,
                 "send at --bitrate whatever reaches the viewer (asks for no reports)");
    app.add_option("--source", words.source,
                   "synthetic (default: the test picture), desktop (scrolling text, a\n"
                   "moving window and video, for realistic bitrates) or x11 (the\n"
                   "display in DISPLAY)")
        ->type_name("KIND");
    app.add_option("--encoder-threads", words.encoder_threads,
                   "encoder threads, 1 to 8 (default: the cores, at most 4)")
        ->type_name("N");
    app.add_option("--fec", words.fec,
                   "parity datagrams for lost video: following the viewer's losses\n"
                   "(auto, the default), none (off), or PCT percent of each frame's\n"
                   "fragments")
        ->type_name("auto|off|PCT");
    app.add_flag("--unpaced", words.unpaced,
                 "send each frame's datagrams back to back (measurements)");
    app.add_flag("--deny", words.deny, "answer every viewer with Deny");
    app.add_option("--log-input", words.log_input,
                   "log received pointer and key events as JSON lines (\"-\": stdout)")
        ->type_name("FILE");
    line.refuse("--password",
                "the password is never given on the command line; set KESTRUM_HOST_PASSWORD");
}

// Keeps the words together with the parser that writes into them. `words` is declared first so
// that it exists before the options are bound to it and outlives the parser; in a copy of this
// struct the options could still be bound to the words of the original.
struct HostCommandLine {
    Words words;
    cli::CommandLine line{"kestrum-host", kDescription, kFooter};
    HostCommandLine() { declare(line, words); }
};

}  // namespace

std::expected<HostOptions, std::string> parse_options(std::span<const std::string_view> args,
                                                      const EnvironmentLookup& environment) {
    HostOptions options;
    if (auto relay = environment("KESTRUM_RELAY")) {
        if (auto set = set_endpoint(options.relay, *relay, "KESTRUM_RELAY"); !set) {
            return std::unexpected(set.error());
        }
    }
    if (auto relay_udp = environment("KESTRUM_RELAY_UDP")) {
        if (auto set = set_endpoint(options.relay_udp, *relay_udp, "KESTRUM_RELAY_UDP"); !set) {
            return std::unexpected(set.error());
        }
    }
    if (auto ca = environment("KESTRUM_TLS_CA"); ca && !ca->empty()) {
        options.tls_ca = *ca;
    }
    if (auto name = environment("KESTRUM_TLS_NAME"); name && !name->empty()) {
        options.tls_name = *name;
    }

    HostCommandLine command_line;
    const Words& words = command_line.words;
    auto request = command_line.line.parse(args);
    if (!request) {
        return std::unexpected(request.error());
    }
    options.help = *request == cli::Request::Help;
    options.version = *request == cli::Request::Version;
    if (options.help || options.version) {
        return options;
    }
    if (words.relay) {
        if (auto set = set_endpoint(options.relay, *words.relay, "--relay"); !set) {
            return std::unexpected(set.error());
        }
    }
    if (words.relay_udp) {
        if (auto set = set_endpoint(options.relay_udp, *words.relay_udp, "--relay-udp"); !set) {
            return std::unexpected(set.error());
        }
    }
    if (words.tls_ca) {
        options.tls_ca = std::filesystem::path(*words.tls_ca);
    }
    if (words.tls_name) {
        options.tls_name = *words.tls_name;
    }
    if (words.data) {
        if (words.data->empty()) {
            return std::unexpected("--data needs a value");
        }
        options.data_folder = std::filesystem::path(*words.data);
    }
    std::pair<int, int> size{options.width, options.height};
    auto read = cli::first_error({
        cli::read_word(words.size, size, parse_size,
                       "--size wants WIDTHxHEIGHT, both even, 16 to 4096"),
        cli::read_word(words.fps, options.fps, number_from(1, 120),
                       "--fps wants a number from 1 to 120"),
        cli::read_word(words.bitrate, options.bitrate, parse_bitrate,
                       "--bitrate wants bits per second (10k to 100M)"),
        cli::read_word(words.encoder_threads, options.encoder_threads, number_from(1, 8),
                       "--encoder-threads wants a number from 1 to 8"),
    });
    if (!read) {
        return std::unexpected(read.error());
    }
    std::tie(options.width, options.height) = size;
    if (words.fec) {
        auto percent = parse_number(*words.fec);
        if (*words.fec == "auto") {
            options.fec = {FecMode::Auto, 0};
        } else if (*words.fec == "off") {
            options.fec = {FecMode::Off, 0};
        } else if (percent && *percent >= 1 && *percent <= 100) {
            options.fec = {FecMode::Fixed, static_cast<unsigned>(*percent)};
        } else {
            return std::unexpected("--fec wants auto, off or a percentage from 1 to 100");
        }
    }
    options.unpaced = words.unpaced;
    options.fixed_bitrate = words.fixed_bitrate;
    if (words.source) {
        if (*words.source == "synthetic") {
            options.source = SourceKind::Synthetic;
        } else if (*words.source == "desktop") {
            options.source = SourceKind::Desktop;
        } else if (*words.source == "x11") {
            options.source = SourceKind::X11;
        } else {
            return std::unexpected("--source is synthetic, desktop or x11");
        }
    }
    options.deny = words.deny;
    if (words.log_input) {
        if (words.log_input->empty()) {
            return std::unexpected("--log-input needs a value");
        }
        options.input_log = *words.log_input;
    }
    return options;
}

// Builds a command line just for its text, so it needs no earlier parse and leaves no state
// behind.
std::string usage_text() {
    return HostCommandLine().line.help();
}

std::string version_text() {
    return HostCommandLine().line.version() + "\n";
}

}  // namespace kestrum::tools
