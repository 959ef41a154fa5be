#pragma once

// Socket addresses as the user writes them: "a.b.c.d:port" or "[v6]:port". Literal addresses
// only, never names to look up, parsed the same way on every platform.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include <asio/ip/address.hpp>

namespace kestrum::link {

// Four decimal numbers up to 255 without leading zeros. The platforms' own parsers disagree on
// short forms such as "10.1.2", so they are not asked.
bool is_dotted_ipv4(std::string_view text);

// An IPv6 address in its text forms (with an IPv4 tail allowed), no zone, no brackets.
bool is_ipv6_text(std::string_view text);

std::optional<std::pair<asio::ip::address, std::uint16_t>> parse_socket_address(
    std::string_view text);

// The same as a TCP or UDP endpoint.
template <typename Endpoint>
std::optional<Endpoint> parse_endpoint(std::string_view text) {
    auto parsed = parse_socket_address(text);
    if (!parsed) {
        return std::nullopt;
    }
    return Endpoint(parsed->first, parsed->second);
}

}  // namespace kestrum::link
