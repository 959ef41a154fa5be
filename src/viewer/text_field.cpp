/*
 * Keeps one line of text as UTF-32, so the caret, the first visible position and the length count
 * code points, and UTF-8 appears only on the way in and out. Every edit leaves caret_ between 0
 * and the text length, which the erasing and scrolling steps rely on. Editing does not move
 * first_visible_; scroll_to_caret() has to run before shown() for the caret to be in view.
 */
#include "viewer/text_field.hpp"

#include <algorithm>

#include "viewer/text.hpp"

namespace kestrum::viewer {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool is_control(char32_t c) {
    return c < 0x20 || c == 0x7F;
}

}  // namespace

void TextField::insert(std::string_view utf8) {
    std::u32string added;
    while (!utf8.empty()) {
        // An ill-formed byte is skipped alone, so two stray bytes give two U+FFFD.
        auto decoded = decode_utf8(utf8);
        char32_t c = decoded ? decoded->value : kReplacement;
        utf8.remove_prefix(decoded ? decoded->length : 1);
        if (c == U'\r' || c == U'\n') {
            break;
        }
        if (!is_control(c)) {
            added += c;
        }
    }
    // The subtraction cannot wrap, because text grows only here and never past kMaxLength. Input
    // that does not fit loses its end.
    added.resize(std::min(added.size(), kMaxLength - text_.size()));
    text_.insert(caret_, added);
    caret_ += added.size();
}

void TextField::erase_back() {
    if (caret_ > 0) {
        text_.erase(--caret_, 1);
    }
}

void TextField::erase_forward() {
    if (caret_ < text_.size()) {
        text_.erase(caret_, 1);
    }
}

void TextField::move_left() {
    if (caret_ > 0) {
        --caret_;
    }
}

void TextField::move_right() {
    caret_ = std::min(caret_ + 1, text_.size());
}

void TextField::move_home() {
    caret_ = 0;
}

void TextField::move_end() {
    caret_ = text_.size();
}

void TextField::place_caret(std::size_t index) {
    caret_ = std::min(index, text_.size());
}

std::string TextField::text() const {
    std::string out;
    for (char32_t c : text_) {
        append_utf8(out, c);
    }
    return out;
}

std::string TextField::shown(std::size_t columns, std::string_view mask) const {
    std::string out;
    const std::size_t first = std::min(first_visible_, text_.size());
    const std::size_t end = std::min(text_.size(), first + columns);
    for (std::size_t i = first; i < end; ++i) {
        if (mask.empty()) {
            append_utf8(out, text_[i]);
        } else {
            out += mask;
        }
    }
    return out;
}

std::size_t TextField::scroll_to_caret(std::size_t columns) {
    // The caret may sit after the last visible character, so a field of n columns shows the
    // caret with up to n - 1 characters before it.
    const std::size_t room = std::max<std::size_t>(columns, 1) - 1;
    // After this choice first_visible_ is at most caret_, and so at most the text length, which
    // keeps the subtraction further down from wrapping. With 10 columns, room is 9, and a caret at
    // 15 moves first_visible_ from 0 to 6.
    if (caret_ < first_visible_) {
        first_visible_ = caret_;
    } else if (caret_ - first_visible_ > room) {
        first_visible_ = caret_ - room;
    }
    // No empty room at the end while there is text to the left to fill it.
    if (text_.size() - first_visible_ < room) {
        // With room 9, 12 characters and first_visible_ at 6, only 6 characters would show, so it
        // moves back to 3.
        first_visible_ = text_.size() > room ? text_.size() - room : 0;
    }
    return first_visible_;
}

}  // namespace kestrum::viewer
