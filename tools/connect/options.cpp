#include "options.hpp"

#include <charconv>

#include "cli/command_line.hpp"

namespace kestrum::tools {
namespace {

// One week, 604800 seconds; the error for a bad --seconds prints this number.
constexpr int kMostSeconds = 7 * 24 * 3600;

constexpr const char* kDescription =
    "Connects to a host through the relay, shows every status text and, once a second while the\n"
    "session runs, the pictures per second, received kilobytes per second and ping round trip.";

constexpr const char* kFooter =
    R"(The password comes from KESTRUM_PASSWORD, else it is asked for on the terminal, else read as
one line of standard input. The relay is KESTRUM_RELAY and KESTRUM_RELAY_UDP (defaults
127.0.0.1:7070 and 127.0.0.1:7071); a relay not on loopback needs KESTRUM_TLS_CA and
KESTRUM_TLS_NAME. The key and the pinned host keys are the viewer's: the folder Kestrum under
$APPDATA when set, else under $XDG_DATA_HOME or ~/.local/share; a variable that is empty or
not an absolute path counts as unset.
Exit status 0 when the host accepted and the session ran until --seconds, a signal or the
host ended it; 1 otherwise.)";

// Accepts plain decimal digits only. "90" gives 90; "10s" stops before the end, "+5" and " 5" do
// not start with a digit, "0" and "604801" are out of range, and a number too large for int sets
// the error. All of these give nullopt.
std::optional<int> parse_seconds(std::string_view text) {
    int value = 0;
    const auto* end = text.data() + text.size();
    auto [ptr, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || ptr != end || value < 1 || value > kMostSeconds) {
        return std::nullopt;
    }
    return value;
}

// The command line's words as they were given; checked once CLI11 has read them.
struct Words {
    // A list, because an ID typed as 123 456 7890 without quotes arrives as three words.
    std::vector<std::string> host_id;
    // Kept as text, so that parse_seconds judges it and a bad number does not end in CLI11's own
    // conversion error.
    std::optional<std::string> seconds;
    std::optional<std::string> snapshot;
    std::optional<std::string> save_stream;
    bool json = false;
    bool picture_times = false;
    std::optional<std::string> forget;
};

// Declares the options on `line`, each read into `words`.
void declare(cli::CommandLine& line, Words& words) {
    // CLI11 keeps references to the fields of `words` and writes them during the parse, so `words`
    // must outlive `line` and stay at the same address.
    auto& app = line.app();
    app.add_option("HOSTID", words.host_id,
                   "the host's 10 digit ID; spaces between words are fine");
    app.add_option("--seconds", words.seconds,
                   "end the session N seconds after the start (also on SIGINT or SIGTERM)")
        ->type_name("N");
    app.add_option("--snapshot", words.snapshot,
                   "write the newest picture, cursor included, as PNG at the end")
        ->type_name("FILE");
    app.add_option("--save-stream", words.save_stream,
                   "write every access unit received to FILE as an H.264 stream (measurements)")
        ->type_name("FILE");
    app.add_flag("--json", words.json,
                 R"(print JSON lines: {"status":...} and {"fps":N,"kbps":N,"ms":N,"lost":N,)"
                 "\n"
                 R"("failed_decodes":N,"decode_ms":N.NN} with "latency_p50", "latency_p95" and)"
                 "\n"
                 R"("latency_p99" in ms when the host stamps its pictures)");
    app.add_flag(
        "--picture-times", words.picture_times,
        R"(print {"picture_ms":N} for each new picture, N in ms since 1970 (measurements))");
    app.add_option("--forget", words.forget,
                   "remove the key pinned for that host (after checking its new key) and exit")
        ->type_name("HOSTID");
    line.refuse("--password",
                "the password is never given on the command line; set KESTRUM_PASSWORD or type "
                "it when asked");
}

// Holds the words and the parser that writes into them. `words` is declared first, so it exists
// before `line` and is destroyed after it. The options are bound to this very object, so it has to
// be used where it was built.
struct ConnectCommandLine {
    Words words;
    cli::CommandLine line{"kestrum-connect", kDescription, kFooter};
    ConnectCommandLine() { declare(line, words); }
};

}  // namespace

std::expected<ConnectOptions, std::string> parse_connect_options(
    std::span<const std::string_view> args) {
    ConnectCommandLine command_line;
    // A reference, as the fields are filled only by the parse below.
    const Words& words = command_line.words;
    auto request = command_line.line.parse(args);
    if (!request) {
        return std::unexpected(request.error());
    }
    ConnectOptions options;
    options.help = *request == cli::Request::Help;
    options.version = *request == cli::Request::Version;
    // Leaves before the checks below, or --help alone would be refused for naming no host.
    if (options.help || options.version) {
        return options;
    }
    for (const auto& word : words.host_id) {
        // The words 123, 456 and 7890 become "123 456 7890". Only the joining happens here;
        // whether the text is a valid ID is left to the caller.
        if (!options.host_id_text.empty()) {
            options.host_id_text += ' ';
        }
        options.host_id_text += word;
    }
    options.json = words.json;
    options.picture_times = words.picture_times;
    options.forget = words.forget;
    if (words.seconds) {
        // parse_seconds gives nullopt for a bad number, and an unset `seconds` means no limit was
        // asked for, so the two are told apart here, while it is known that the option was given.
        options.seconds = parse_seconds(*words.seconds);
        if (!options.seconds) {
            return std::unexpected("--seconds wants a whole number from 1 to " +
                                   std::to_string(kMostSeconds));
        }
    }
    if (words.snapshot) {
        // An empty text would otherwise become an empty path, so it is reported as a missing
        // value.
        if (words.snapshot->empty()) {
            return std::unexpected("--snapshot needs a value");
        }
        options.snapshot = std::filesystem::path(*words.snapshot);
    }
    if (words.save_stream) {
        if (words.save_stream->empty()) {
            return std::unexpected("--save-stream needs a value");
        }
        options.save_stream = std::filesystem::path(*words.save_stream);
    }
    // An unquoted --forget 123 456 7890 ends here too: the option takes one word and the other two
    // go to HOSTID.
    if (options.forget && !options.host_id_text.empty()) {
        return std::unexpected("--forget takes the host ID and connects to nothing");
    }
    // Past this check either `forget` is set or the host text is not empty, never both, and main
    // chooses what to do by `forget`.
    if (!options.forget && options.host_id_text.empty()) {
        return std::unexpected("which host? give its 10 digit id");
    }
    return options;
}

// A fresh command line is enough, since the help is generated from the declarations and needs no
// parse.
std::string connect_usage_text() {
    return ConnectCommandLine().line.help();
}

std::string connect_version_text() {
    // version() has no line end of its own, and main prints the text as it is.
    return ConnectCommandLine().line.version() + "\n";
}

}  // namespace kestrum::tools
