#include "relay/config.hpp"

#include "link/address.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace kestrum::tools::relay {

namespace {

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
    if (!seconds || *seconds == 0) {
        return std::nullopt;
    }
    return std::chrono::seconds(*seconds);
}

}  // namespace

std::filesystem::path default_data_dir() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
        return std::filesystem::path(xdg) / "kestrum-relay";
    }
    if (const char* home = std::getenv("HOME"); home && *home) {
        return std::filesystem::path(home) / ".local" / "share" / "kestrum-relay";
    }
    return {};
}

template <typename Endpoint>
std::optional<Endpoint> parse_endpoint(std::string_view text) {
    return link::parse_endpoint<Endpoint>(text);
}

template std::optional<asio::ip::tcp::endpoint> parse_endpoint(std::string_view);
template std::optional<asio::ip::udp::endpoint> parse_endpoint(std::string_view);

const char* const kUsage =
    "usage: kestrum-relay [options]\n"
    "  --listen ADDR:PORT        TCP address for hosts and viewers (default 127.0.0.1:7070)\n"
    "  --udp ADDR:PORT           UDP address for media datagrams (default 127.0.0.1:7071)\n"
    "  --tls-cert PEM            serve TLS on the TCP port with this certificate chain\n"
    "  --tls-key PEM             ... and this private key (both or neither)\n"
    "  --data DIR                data folder (default $XDG_DATA_HOME/kestrum-relay or\n"
    "                            ~/.local/share/kestrum-relay)\n"
    "  --max-connections N       open TCP connections at most (default 256)\n"
    "  --pending-per-address N   unauthenticated connections per source address (default 8)\n"
    "  --pending-per-network N   ... per /24 or /64 network (default 64)\n"
    "  --hosts-per-address N     registered hosts online per source address (default 8)\n"
    "  --connect-limit N         Connects (and registrations) per source address (default 10)\n"
    "  --connect-window SECONDS  ... within this many seconds (default 10)\n"
    "  --registrations-per-day N new host IDs per source address a day (default 20)\n"
    "  --expire-days N           forget hosts not seen for N days (default 30)\n"
    "  --hello-timeout SECONDS   time for a new connection to say Hello and, for a viewer,\n"
    "                            Connect (default 5)\n"
    "  --answer-timeout SECONDS  time for a host to answer its challenge (default 5)\n"
    "  --write-timeout SECONDS   a peer taking nothing for this long is dropped (default 5)\n"
    "  --host-silence SECONDS    a keepalive host silent this long is dropped (default 30)\n"
    "  --help                    show this text\n";

std::expected<CommandLine, std::string> parse_command_line(std::span<const char* const> args) {
    CommandLine result;
    RelayConfig& config = result.config;
    std::optional<std::filesystem::path> certificate;
    std::optional<std::filesystem::path> key;
    std::optional<std::filesystem::path> data;

    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view option = args[i];
        if (option == "--help" || option == "-h") {
            result.action = CommandLineAction::ShowHelp;
            return result;
        }
        if (i + 1 >= args.size()) {
            return std::unexpected("unknown option or missing value: " + std::string(option));
        }
        std::string_view value = args[++i];
        auto bad_value = [&] {
            return std::unexpected("bad value for " + std::string(option) + ": " +
                                   std::string(value));
        };
        if (option == "--listen") {
            auto endpoint = parse_endpoint<asio::ip::tcp::endpoint>(value);
            if (!endpoint) {
                return bad_value();
            }
            config.listen = *endpoint;
        } else if (option == "--udp") {
            auto endpoint = parse_endpoint<asio::ip::udp::endpoint>(value);
            if (!endpoint) {
                return bad_value();
            }
            config.udp = *endpoint;
        } else if (option == "--tls-cert") {
            certificate = std::string(value);
        } else if (option == "--tls-key") {
            key = std::string(value);
        } else if (option == "--data") {
            if (value.empty()) {
                return bad_value();
            }
            data = std::string(value);
        } else if (option == "--max-connections") {
            auto number = parse_unsigned<std::size_t>(value);
            if (!number || *number == 0) {
                return bad_value();
            }
            config.max_connections = *number;
        } else if (option == "--connect-limit" || option == "--pending-per-address" ||
                   option == "--pending-per-network" || option == "--hosts-per-address" ||
                   option == "--registrations-per-day") {
            auto number = parse_unsigned<std::size_t>(value);
            if (!number || *number == 0) {
                return bad_value();
            }
            if (option == "--connect-limit") {
                config.connect_limit = *number;
            } else if (option == "--pending-per-address") {
                config.pending_per_address = *number;
            } else if (option == "--pending-per-network") {
                config.pending_per_network = *number;
            } else if (option == "--hosts-per-address") {
                config.hosts_per_address = *number;
            } else {
                config.registrations_per_day = *number;
            }
        } else if (option == "--expire-days") {
            auto days = parse_unsigned<std::uint32_t>(value);
            if (!days || *days == 0 || *days > 36500) {
                return bad_value();
            }
            config.expire_after = std::chrono::hours(24 * *days);
        } else if (option == "--connect-window" || option == "--hello-timeout" ||
                   option == "--answer-timeout" || option == "--write-timeout" ||
                   option == "--host-silence") {
            auto duration = parse_seconds(value);
            if (!duration) {
                return bad_value();
            }
            if (option == "--connect-window") {
                config.connect_window = *duration;
            } else if (option == "--hello-timeout") {
                config.hello_timeout = *duration;
            } else if (option == "--answer-timeout") {
                config.answer_timeout = *duration;
            } else if (option == "--write-timeout") {
                config.write_timeout = *duration;
            } else {
                config.host_silence = *duration;
            }
        } else {
            return std::unexpected("unknown option: " + std::string(option));
        }
    }

    if (certificate.has_value() != key.has_value()) {
        return std::unexpected(std::string("--tls-cert and --tls-key go together"));
    }
    if (certificate) {
        config.tls = TlsFiles{*certificate, *key};
    }
    config.data_dir = data ? *data : default_data_dir();
    if (config.data_dir.empty()) {
        return std::unexpected(std::string("no data folder: set --data, XDG_DATA_HOME or HOME"));
    }
    return result;
}

}  // namespace kestrum::tools::relay
