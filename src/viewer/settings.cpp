/*
 * Builds the relay settings from environment variables, replacing an address that is missing or
 * does not parse by a built-in default.
 */
#include "viewer/settings.hpp"

#include "link/address.hpp"
#include "link/environment.hpp"

namespace kestrum::viewer {

asio::ip::tcp::endpoint relay_address_from_environment(const char* name,
                                                       std::string_view fallback) {
    // "Valid text" means UTF-8 that came through: a value that is not is the same as none.
    if (auto value = link::environment_text(name)) {
        if (auto address = link::parse_endpoint<asio::ip::tcp::endpoint>(*value)) {
            return *address;
        }
    }
    // The result is dereferenced unchecked, so `fallback` must itself be a valid numeric address
    // with a port.
    return *link::parse_endpoint<asio::ip::tcp::endpoint>(fallback);
}

link::RelaySettings relay_settings_from_environment() {
    link::RelaySettings settings;
    settings.relay = relay_address_from_environment("KESTRUM_RELAY", "127.0.0.1:7070");
    const auto udp = relay_address_from_environment("KESTRUM_RELAY_UDP", "127.0.0.1:7071");
    // The UDP address goes through the TCP parser as well; only its address and port are carried
    // over.
    settings.relay_udp = asio::ip::udp::endpoint(udp.address(), udp.port());
    settings.tls.server_name = link::environment_text("KESTRUM_TLS_NAME");
    if (auto ca = link::environment_text("KESTRUM_TLS_CA")) {
        // Going through u8string makes the path read the bytes as UTF-8; plain chars would be
        // taken in the platform's narrow encoding, which on Windows may differ.
        settings.tls.ca_file = std::filesystem::path(std::u8string(ca->begin(), ca->end()));
    }
    return settings;
}

}  // namespace kestrum::viewer
