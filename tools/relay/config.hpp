#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "cli/environment.hpp"
#include "common/event_log.hpp"

namespace kestrum::tools::relay {

struct TlsFiles {
    std::filesystem::path certificate_chain;  // PEM, the server certificate first
    std::filesystem::path private_key;        // PEM
};

struct RelayConfig {
    asio::ip::tcp::endpoint listen{asio::ip::make_address("127.0.0.1"), 7070};
    asio::ip::udp::endpoint udp{asio::ip::make_address("127.0.0.1"), 7071};
    std::optional<TlsFiles> tls;
    std::filesystem::path data_dir;

    std::size_t max_connections = 256;
    // Shares of the connections that have not yet authenticated, per source address and per
    // network (/24, /64); registered hosts per source address.
    std::size_t pending_per_address = 8;
    std::size_t pending_per_network = 64;
    std::size_t hosts_per_address = 8;
    // At most `connect_limit` Connects from one source address within `connect_window`;
    // the same budget applies separately to host registrations.
    std::size_t connect_limit = 10;
    std::chrono::milliseconds connect_window{10'000};
    // New host IDs per source address (per /64 for IPv6) within a day.
    std::size_t registrations_per_day = 20;
    // Registrations not seen for this long are forgotten.
    std::chrono::hours expire_after{24 * 30};
    // From accepting a connection until its Hello and, for a viewer, its Connect, however
    // slowly the bytes trickle in; the TLS handshake included.
    std::chrono::milliseconds hello_timeout{5'000};
    // From sending a host its challenge until its answer (within the hello time limit too).
    std::chrono::milliseconds answer_timeout{5'000};
    // A peer that takes no forwarded bytes for this long is dropped.
    std::chrono::milliseconds write_timeout{5'000};
    // A host that opened with HostHello and sends nothing for this long is dropped.
    std::chrono::milliseconds host_silence{30'000};
    // How long a refused or dropped connection may take to receive its last bytes. Such a
    // connection no longer counts against any limit.
    std::chrono::milliseconds linger{5'000};

    common::LogSink log = common::stderr_sink();
};

// The data folder used when none is given: $XDG_DATA_HOME/kestrum-relay, else
// ~/.local/share/kestrum-relay. Empty when neither variable is set.
std::filesystem::path default_data_dir(const cli::EnvironmentLookup& environment);

// "ADDR:PORT" with a literal IPv4 address, or "[ADDR]:PORT" for IPv6. No name lookup.
template <typename Endpoint>
std::optional<Endpoint> parse_endpoint(std::string_view text);

enum class CommandLineAction { Run, ShowHelp, ShowVersion };

struct CommandLine {
    CommandLineAction action = CommandLineAction::Run;
    RelayConfig config;
};

// The environment gives the data folder when --data is not set.
std::expected<CommandLine, std::string> parse_command_line(
    std::span<const char* const> args, const cli::EnvironmentLookup& environment);

// The --help text, generated from the options, and the --version line.
std::string usage_text();
std::string version_text();

}  // namespace kestrum::tools::relay
