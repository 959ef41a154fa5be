/*
 * Converts between bytes and hexadecimal text. Encoding looks its digits up in a table; decoding
 * goes over the text twice, first to check and then to convert, both times through the same digit
 * function.
 */
#include "common/hex.hpp"

namespace kestrum::common {

namespace {

int digit_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

std::string hex_encode(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0F];
    }
    return text;
}

bool hex_decode(std::string_view text, std::span<std::uint8_t> out) {
    if (text.size() != out.size() * 2) {
        return false;
    }
    // A pass of its own, because a bad digit near the end would otherwise be found with out
    // already half filled.
    for (char c : text) {
        if (digit_value(c) < 0) {
            return false;
        }
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
        // For "a7" the digits are 10 and 7, so the byte is 10 << 4 | 7 = 167.
        out[i] =
            static_cast<std::uint8_t>(digit_value(text[2 * i]) << 4 | digit_value(text[2 * i + 1]));
    }
    return true;
}

}  // namespace kestrum::common
