#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "cli/environment.hpp"

namespace kestrum::tools {

enum class SourceKind { Synthetic, Desktop, X11 };

// Parity for lost video datagrams: following the viewer's FrameLost rate, none, or a fixed
// share of each frame's fragments.
enum class FecMode : std::uint8_t { Auto, Off, Fixed };

struct FecSetting {
    FecMode mode = FecMode::Auto;
    unsigned percent = 0;  // with Fixed, 1 to 100
};

struct HostOptions {
    asio::ip::tcp::endpoint relay{asio::ip::make_address_v4("127.0.0.1"), 7070};
    asio::ip::udp::endpoint relay_udp{asio::ip::make_address_v4("127.0.0.1"), 7071};
    std::optional<std::filesystem::path> tls_ca;
    std::optional<std::string> tls_name;
    std::optional<std::filesystem::path> data_folder;  // none: the default folder
    int width = 1280;
    int height = 720;
    int fps = 30;
    int bitrate = 4'000'000;     // the most; the viewer's receive reports may lower it
    bool fixed_bitrate = false;  // ask for no receive reports and keep `bitrate`
    FecSetting fec;
    int encoder_threads = 0;  // 0: as many as fit the machine, at most 4
    bool unpaced = false;     // send each frame's datagrams back to back, for measurements
    bool deny = false;
    std::optional<std::string> input_log;  // "-" is standard output
    SourceKind source = SourceKind::Synthetic;
    bool help = false;
    bool version = false;
};

using cli::EnvironmentLookup;
using cli::process_environment;

// Settings come from the environment first (KESTRUM_RELAY, KESTRUM_RELAY_UDP, KESTRUM_TLS_CA,
// KESTRUM_TLS_NAME), then the options override them. A value that does not parse is an error,
// never silently replaced. The password is deliberately not an option.
std::expected<HostOptions, std::string> parse_options(std::span<const std::string_view> args,
                                                      const EnvironmentLookup& environment);

// The --help text, generated from the options, and the --version line.
std::string usage_text();
std::string version_text();

// "IP:port" or "[IPv6]:port"; host names are not resolved.
std::optional<std::pair<asio::ip::address, std::uint16_t>> parse_socket_address(
    std::string_view text);

}  // namespace kestrum::tools
