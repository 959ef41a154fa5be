/*
 * Turns a literal address and port into an Asio address and a number, or nothing. The text is
 * split first, then the port is checked, then the host goes to the checker that fits its brackets,
 * and only a host that passed is converted.
 */
#include "link/address.hpp"

#include <algorithm>
#include <charconv>
#include <string>
#include <system_error>

namespace kestrum::link {
namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Five digits at most keep the value within 99999, so from_chars cannot overflow and its result
// needs no check. "65536" gives nothing; "00080" gives 80.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), is_digit)) {
        return std::nullopt;
    }
    unsigned value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    if (value > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace

bool is_dotted_ipv4(std::string_view text) {
    int parts = 0;
    while (true) {
        const auto dot = text.find('.');
        const auto part = text.substr(0, dot);
        // The length and digit tests must stay ahead of std::stoi, which throws on text without a
        // number. A trailing dot, as in "1.2.3.4.", leaves an empty last part and fails here.
        if (part.empty() || part.size() > 3 || (part.size() > 1 && part.front() == '0') ||
            !std::all_of(part.begin(), part.end(), is_digit) ||
            std::stoi(std::string(part)) > 255) {
            return false;
        }
        ++parts;
        if (dot == std::string_view::npos) {
            return parts == 4;
        }
        text.remove_prefix(dot + 1);
    }
}

bool is_ipv6_text(std::string_view text) {
    const bool only_address_chars = std::all_of(text.begin(), text.end(), [](char c) {
        return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
               c == '.';
    });
    // The character test turns away '%', so a zone such as "fe80::1%2" never reaches
    // make_address_v6, which accepts zones.
    if (text.find(':') == std::string_view::npos || !only_address_chars) {
        return false;
    }
    std::error_code error;
    asio::ip::make_address_v6(std::string(text), error);
    return !error;
}

std::optional<std::pair<asio::ip::address, std::uint16_t>> parse_socket_address(
    std::string_view text) {
    std::string_view host;
    std::string_view port;
    bool bracketed = text.starts_with('[');
    if (bracketed) {
        auto close = text.find("]:");
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        // For "[::1]:80" close is 4, so the host is the 3 characters from 1 and the port starts at
        // 6.
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        // Splitting at the last colon makes "::1:80" the host "::1", which then fails as IPv4:
        // IPv6 needs its brackets.
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos) {
            return std::nullopt;
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    auto number = parse_port(port);
    if (!number) {
        return std::nullopt;
    }
    std::error_code error;
    if (bracketed && is_ipv6_text(host)) {
        return std::pair{asio::ip::address(asio::ip::make_address_v6(std::string(host), error)),
                         *number};
    }
    if (!bracketed && is_dotted_ipv4(host)) {
        return std::pair{asio::ip::address(asio::ip::make_address_v4(std::string(host), error)),
                         *number};
    }
    return std::nullopt;
}

}  // namespace kestrum::link
