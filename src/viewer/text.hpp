#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrum::viewer {

// One code point decoded from the front of `text`, and how many bytes it took. Nothing when the
// front is not well-formed UTF-8 (overlong forms, surrogates and values above U+10FFFF are not).
struct DecodedChar {
    char32_t value;
    std::size_t length;
};
std::optional<DecodedChar> decode_utf8(std::string_view text);

bool is_valid_utf8(std::string_view text);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// `text` without leading and trailing white space. `text` must be valid UTF-8.
std::string_view trim_white_space(std::string_view text);

// UTF-16 as Windows hands it out; unpaired surrogates become U+FFFD.
std::string utf8_from_utf16(std::u16string_view text);
// Bytes that are not well-formed UTF-8 become U+FFFD.
std::u16string utf16_from_utf8(std::string_view text);

}  // namespace kestrum::viewer
