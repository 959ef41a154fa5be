/*
 * Converts between UTF-8 and UTF-16 and examines UTF-8 text one code point at a time. Code that
 * reads UTF-8 steps through decode_utf8, which gives one character with its byte length, or
 * nothing. Each caller decides what nothing means: is_valid_utf8 fails, trim_white_space stops,
 * and utf16_from_utf8 puts in a replacement character.
 */
#include "viewer/text.hpp"

#include <algorithm>
#include <array>

namespace kestrum::viewer {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Expects a code point up to 0x10FFFF that is not a surrogate and checks neither. For example,
// 0x20AC takes the three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

bool is_high_surrogate(char16_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool is_low_surrogate(char16_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

}  // namespace

std::optional<DecodedChar> decode_utf8(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    std::uint8_t lead = byte(0);
    if (lead < 0x80) {
        return DecodedChar{lead, 1};
    }
    std::size_t length = 0;
    char32_t value = 0;
    // The lowest value that needs this many bytes. It exposes overlong forms: C0 80 decodes to 0,
    // below 0x80, and is rejected further down.
    char32_t smallest = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        value = lead & 0x1F;
        smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        value = lead & 0x0F;
        smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        value = lead & 0x07;
        smallest = 0x10000;
    } else {
        return std::nullopt;
    }
    // A sequence cut off by the end of the text is refused here, before the loop would read past
    // it.
    if (text.size() < length) {
        return std::nullopt;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) {
            return std::nullopt;
        }
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        value = (value << 6) | (byte(i) & 0x3F);
    }
    if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return std::nullopt;
    }
    return DecodedChar{value, length};
}

bool is_valid_utf8(std::string_view text) {
    while (!text.empty()) {
        auto decoded = decode_utf8(text);
        if (!decoded) {
            return false;
        }
        text.remove_prefix(decoded->length);
    }
    return true;
}

// The set is fixed and does not depend on the locale. The zero-width space 0x200B lies just
// outside the range and does not count.
bool is_white_space(char32_t c) {
    static constexpr std::array<char32_t, 8> kOthers = {0x0085, 0x00A0, 0x1680, 0x2028,
                                                        0x2029, 0x202F, 0x205F, 0x3000};
    if ((c >= 0x09 && c <= 0x0D) || c == 0x20 || (c >= 0x2000 && c <= 0x200A)) {
        return true;
    }
    return c != 0 && std::find(kOthers.begin(), kOthers.end(), c) != kOthers.end();
}

std::string_view trim_white_space(std::string_view text) {
    while (auto decoded = decode_utf8(text)) {
        if (!is_white_space(decoded->value)) {
            break;
        }
        text.remove_prefix(decoded->length);
    }
    // Walk forwards to find where the trailing run starts; UTF-8 cannot be decoded backwards
    // without re-synchronising anyway.
    std::size_t end = 0;
    std::size_t position = 0;
    while (position < text.size()) {
        auto decoded = decode_utf8(text.substr(position));
        // From a malformed byte on, the trailing run cannot be determined, so the text is returned
        // with only its start trimmed.
        if (!decoded) {
            return text;
        }
        position += decoded->length;
        // `end` follows the last character that is not white space. For "a b " it goes to 1, then
        // 3, and the final space leaves it there, giving "a b".
        if (!is_white_space(decoded->value)) {
            end = position;
        }
    }
    return text.substr(0, end);
}

std::string utf8_from_utf16(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char16_t unit = text[i];
        if (is_high_surrogate(unit) && i + 1 < text.size() && is_low_surrogate(text[i + 1])) {
            // Each half carries ten bits above 0x10000: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
            // 0x1F600. The extra increment below skips the low half.
            char32_t c = 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            append_utf8(out, c);
            ++i;
        } else if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
            append_utf8(out, kReplacement);
        } else {
            append_utf8(out, unit);
        }
    }
    return out;
}

std::u16string utf16_from_utf8(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    while (!text.empty()) {
        auto decoded = decode_utf8(text);
        if (!decoded) {
            out.push_back(static_cast<char16_t>(kReplacement));
            // Dropping one byte guarantees progress and gives one replacement per undecodable
            // byte, so a cut-off E2 82 yields two.
            text.remove_prefix(1);
            continue;
        }
        char32_t c = decoded->value;
        if (c < 0x10000) {
            out.push_back(static_cast<char16_t>(c));
        } else {
            // The reverse split: 0x1F600 less 0x10000 is 0xF600, whose upper bits 0x3D and lower
            // ten bits 0x200 give D83D DE00.
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        }
        text.remove_prefix(decoded->length);
    }
    return out;
}

}  // namespace kestrum::viewer
