// Hexadecimal text for keys in the text files the programs keep.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrum::common {

// Lowercase, two digits per byte, high half first.
std::string hex_encode(std::span<const std::uint8_t> bytes);

// Exactly 2 * out.size() hexadecimal digits of either case; out is written only on success.
bool hex_decode(std::string_view text, std::span<std::uint8_t> out);

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> hex_decode_array(std::string_view text) {
    std::array<std::uint8_t, N> out{};
    if (!hex_decode(text, out)) {
        return std::nullopt;
    }
    return out;
}

}  // namespace kestrum::common
