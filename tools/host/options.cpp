#include "options.hpp"

#include "link/address.hpp"

#include <charconv>
#include <cstdlib>

namespace kestrum::tools {

namespace {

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
    if (!value || *value < 10'000 / scale || *value > 100'000'000 / scale) {
        return std::nullopt;
    }
    return static_cast<int>(*value * scale);
}

std::optional<std::pair<int, int>> parse_size(std::string_view text) {
    const auto cross = text.find_first_of("xX");
    if (cross == std::string_view::npos) {
        return std::nullopt;
    }
    auto width = parse_number(text.substr(0, cross));
    auto height = parse_number(text.substr(cross + 1));
    if (!width || !height) {
        return std::nullopt;
    }
    const auto fits = [](long long side) { return side >= 16 && side <= 4096 && side % 2 == 0; };
    if (!fits(*width) || !fits(*height)) {
        return std::nullopt;
    }
    return std::pair{static_cast<int>(*width), static_cast<int>(*height)};
}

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
    auto parsed = link::parse_socket_address(text);
    if (!parsed || parsed->second == 0) {
        return std::nullopt;  // a relay is never on port 0
    }
    return parsed;
}

EnvironmentLookup process_environment() {
    return [](std::string_view name) -> std::optional<std::string> {
        const char* value = std::getenv(std::string(name).c_str());
        if (value == nullptr) {
            return std::nullopt;
        }
        return std::string(value);
    };
}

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
        } else if (arg == "--deny") {
            options.deny = true;
        } else if (arg == "--relay" || arg == "--relay-udp") {
            auto text = value();
            if (!text) {
                return missing();
            }
            auto set = arg == "--relay" ? set_endpoint(options.relay, *text, arg)
                                        : set_endpoint(options.relay_udp, *text, arg);
            if (!set) {
                return std::unexpected(set.error());
            }
        } else if (arg == "--tls-ca") {
            auto text = value();
            if (!text) {
                return missing();
            }
            options.tls_ca = std::filesystem::path(*text);
        } else if (arg == "--tls-name") {
            auto text = value();
            if (!text) {
                return missing();
            }
            options.tls_name = std::string(*text);
        } else if (arg == "--data") {
            auto text = value();
            if (!text || text->empty()) {
                return missing();
            }
            options.data_folder = std::filesystem::path(*text);
        } else if (arg == "--size") {
            auto text = value();
            if (!text) {
                return missing();
            }
            auto size = parse_size(*text);
            if (!size) {
                return std::unexpected("--size wants WIDTHxHEIGHT, both even, 16 to 4096");
            }
            std::tie(options.width, options.height) = *size;
        } else if (arg == "--fps") {
            auto text = value();
            if (!text) {
                return missing();
            }
            auto fps = parse_number(*text);
            if (!fps || *fps < 1 || *fps > 120) {
                return std::unexpected("--fps wants a number from 1 to 120");
            }
            options.fps = static_cast<int>(*fps);
        } else if (arg == "--bitrate") {
            auto text = value();
            if (!text) {
                return missing();
            }
            auto bitrate = parse_bitrate(*text);
            if (!bitrate) {
                return std::unexpected("--bitrate wants bits per second (10k to 100M)");
            }
            options.bitrate = *bitrate;
        } else if (arg == "--encoder-threads") {
            auto text = value();
            if (!text) {
                return missing();
            }
            auto threads = parse_number(*text);
            if (!threads || *threads < 1 || *threads > 8) {
                return std::unexpected("--encoder-threads wants a number from 1 to 8");
            }
            options.encoder_threads = static_cast<int>(*threads);
        } else if (arg == "--unpaced") {
            options.unpaced = true;
        } else if (arg == "--fec") {
            auto text = value();
            if (!text) {
                return missing();
            }
            auto percent = parse_number(*text);
            if (*text == "auto") {
                options.fec = {FecMode::Auto, 0};
            } else if (*text == "off") {
                options.fec = {FecMode::Off, 0};
            } else if (percent && *percent >= 1 && *percent <= 100) {
                options.fec = {FecMode::Fixed, static_cast<unsigned>(*percent)};
            } else {
                return std::unexpected("--fec wants auto, off or a percentage from 1 to 100");
            }
        } else if (arg == "--log-input") {
            auto text = value();
            if (!text || text->empty()) {
                return missing();
            }
            options.input_log = std::string(*text);
        } else if (arg == "--source") {
            auto text = value();
            if (!text) {
                return missing();
            }
            if (*text == "synthetic") {
                options.source = SourceKind::Synthetic;
            } else if (*text == "desktop") {
                options.source = SourceKind::Desktop;
            } else if (*text == "x11") {
                options.source = SourceKind::X11;
            } else {
                return std::unexpected("--source is synthetic, desktop or x11");
            }
        } else if (arg == "--password" || arg.starts_with("--password=")) {
            return std::unexpected(
                "the password is never given on the command line; set KESTRUM_HOST_PASSWORD");
        } else {
            return std::unexpected("unknown option: " + std::string(arg));
        }
    }
    return options;
}

std::string usage_text() {
    return R"(usage: kestrum-host [options]
  --relay IP:PORT       relay stream address (KESTRUM_RELAY, default 127.0.0.1:7070)
  --relay-udp IP:PORT   relay datagram address (KESTRUM_RELAY_UDP, default 127.0.0.1:7071)
  --tls-ca FILE         trusted certificates, PEM (KESTRUM_TLS_CA; relays not on loopback)
  --tls-name NAME       name on the relay's certificate (KESTRUM_TLS_NAME)
  --data DIR            key and ID folder (default $XDG_DATA_HOME/kestrum-host)
  --size WxH            picture size of synthetic and desktop (default 1280x720; x11 uses
                        the display's)
  --fps N               pictures per second (default 30)
  --bitrate BPS         video bitrate, k and M suffixes allowed (default 4M)
  --source KIND         synthetic (default: the test picture), desktop (scrolling text, a
                        moving window and video, for realistic bitrates) or x11 (the
                        display in DISPLAY)
  --encoder-threads N   encoder threads, 1 to 8 (default: the cores, at most 4)
  --unpaced             send each frame's datagrams back to back (measurements)
  --fec auto|off|PCT    parity datagrams for lost video: following the viewer's losses
                        (default), none, or PCT percent of each frame's fragments
  --deny                answer every viewer with Deny
  --log-input FILE      log received pointer and key events as JSON lines ("-": stdout)
The password comes from KESTRUM_HOST_PASSWORD; without it a random one is printed.
)";
}

}  // namespace kestrum::tools
