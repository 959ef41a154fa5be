#include "options.hpp"

#include <charconv>

namespace kestrum::tools {
namespace {

constexpr int kMostSeconds = 7 * 24 * 3600;

std::optional<int> parse_seconds(std::string_view text) {
    int value = 0;
    const auto* end = text.data() + text.size();
    auto [ptr, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || ptr != end || value < 1 || value > kMostSeconds) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::expected<ConnectOptions, std::string> parse_connect_options(
    std::span<const std::string_view> args) {
    ConnectOptions options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        auto value = [&]() -> std::optional<std::string_view> {
            if (i + 1 >= args.size()) {
                return std::nullopt;
            }
            return args[++i];
        };
        auto missing = [&] { return std::unexpected(std::string(arg) + " needs a value"); };

        if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == "--json") {
            options.json = true;
        } else if (arg == "--seconds") {
            auto text = value();
            if (!text) {
                return missing();
            }
            options.seconds = parse_seconds(*text);
            if (!options.seconds) {
                return std::unexpected("--seconds wants a whole number from 1 to " +
                                       std::to_string(kMostSeconds));
            }
        } else if (arg == "--snapshot") {
            auto text = value();
            if (!text || text->empty()) {
                return missing();
            }
            options.snapshot = std::filesystem::path(*text);
        } else if (arg == "--forget") {
            auto text = value();
            if (!text) {
                return missing();
            }
            options.forget = std::string(*text);
        } else if (arg == "--password" || arg.starts_with("--password=")) {
            return std::unexpected(
                "the password is never given on the command line; set KESTRUM_PASSWORD or type "
                "it when asked");
        } else if (arg.starts_with("-") && arg.size() > 1) {
            return std::unexpected("unknown option: " + std::string(arg));
        } else {
            if (!options.host_id_text.empty()) {
                options.host_id_text += ' ';
            }
            options.host_id_text += arg;
        }
    }
    if (!options.help && options.forget && !options.host_id_text.empty()) {
        return std::unexpected("--forget takes the host ID and connects to nothing");
    }
    if (!options.help && !options.forget && options.host_id_text.empty()) {
        return std::unexpected("which host? give its 10 digit id");
    }
    return options;
}

std::string connect_usage_text() {
    return R"(usage: kestrum-connect HOSTID [options]
       kestrum-connect --forget HOSTID
Connects to a host through the relay, shows every status text and, once a second while the
session runs, the pictures per second, received kilobytes per second and ping round trip.
  --seconds N        end the session N seconds after the start (also on SIGINT or SIGTERM)
  --snapshot FILE    write the newest picture, cursor included, as PNG at the end
  --json             print JSON lines: {"status":...} and {"fps":N,"kbps":N,"ms":N}
  --forget HOSTID    remove the key pinned for that host (after checking its new key) and exit
The password comes from KESTRUM_PASSWORD, else it is asked for on the terminal, else read as
one line of standard input. The relay is KESTRUM_RELAY and KESTRUM_RELAY_UDP (defaults
127.0.0.1:7070 and 127.0.0.1:7071); a relay not on loopback needs KESTRUM_TLS_CA and
KESTRUM_TLS_NAME. The key and the pinned host keys are the viewer's: the folder Kestrum under
$APPDATA when set, else under $XDG_DATA_HOME or ~/.local/share.
Exit status 0 when the host accepted and the session ran until --seconds, a signal or the
host ended it; 1 otherwise.
)";
}

}  // namespace kestrum::tools
