#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "relay/event_log.hpp"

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
    // At most `connect_limit` Connects from one source address within `connect_window`;
    // the same budget applies separately to host registrations.
    std::size_t connect_limit = 10;
    std::chrono::milliseconds connect_window{10'000};
    // From accepting a connection until its Hello (and, for a viewer, its Connect).
    std::chrono::milliseconds hello_timeout{10'000};
    // From sending a host its challenge until its answer.
    std::chrono::milliseconds answer_timeout{10'000};
    // How long a refused or dropped connection may take to receive its last bytes.
    std::chrono::milliseconds linger{5'000};

    EventSink log = stderr_sink();
};

// The data folder used when none is given: $XDG_DATA_HOME/kestrum-relay, else
// ~/.local/share/kestrum-relay. Empty when neither variable is set.
std::filesystem::path default_data_dir();

// "ADDR:PORT" with a literal IPv4 address, or "[ADDR]:PORT" for IPv6. No name lookup.
template <typename Endpoint>
std::optional<Endpoint> parse_endpoint(std::string_view text);

enum class CommandLineAction { Run, ShowHelp, ShowVersion };

struct CommandLine {
    CommandLineAction action = CommandLineAction::Run;
    RelayConfig config;
};

std::expected<CommandLine, std::string> parse_command_line(std::span<const char* const> args);

// The --help text, generated from the options, and the --version line.
std::string usage_text();
std::string version_text();

}  // namespace kestrum::tools::relay
