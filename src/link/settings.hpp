#pragma once

// Where the relay is and how a relay that is not on loopback is trusted. A program reads these
// once, in its main, and passes them down; nothing below main looks at the environment.

#include <filesystem>
#include <optional>
#include <string>

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

namespace kestrum::link {

// The certificate name the relay must carry and the PEM file of trusted certificates. Both are
// needed for a relay that is not on loopback, and neither is looked at for one that is.
struct TlsTrust {
    std::optional<std::string> server_name;
    std::optional<std::filesystem::path> ca_file;
};

struct RelaySettings {
    asio::ip::tcp::endpoint relay{asio::ip::address_v4::loopback(), 7070};
    asio::ip::udp::endpoint relay_udp{asio::ip::address_v4::loopback(), 7071};
    TlsTrust tls;
};

}  // namespace kestrum::link
