// A one-line text field for window systems without an edit control of their own: the text, a
// caret between characters, typing, pasting, deleting and moving the caret, and the part shown
// when the text is wider than the field.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrum::viewer {

class TextField {
  public:
    // At most this many characters are kept, as an edit control keeps by default.
    static constexpr std::size_t kMaxLength = 32767;

    // Typed or pasted text, inserted at the caret, which moves past it. Only the first line is
    // taken, other control characters are dropped, and bytes that are not UTF-8 become U+FFFD.
    void insert(std::string_view utf8);
    // The character before the caret, and the one after it.
    void erase_back();
    void erase_forward();

    void move_left();
    void move_right();
    void move_home();
    void move_end();
    // Puts the caret before character `index`, or at the end when the text is shorter.
    void place_caret(std::size_t index);

    std::size_t caret() const { return caret_; }
    std::size_t length() const { return text_.size(); }
    std::string text() const;

    // What a field `columns` characters wide shows: the characters from first_visible() on, each
    // replaced by `mask` when one is given.
    std::string shown(std::size_t columns, std::string_view mask = {}) const;
    // The first character shown. It follows the caret so that the caret stays inside a field of
    // `columns` characters, and moves no more than needed.
    std::size_t scroll_to_caret(std::size_t columns);
    std::size_t first_visible() const { return first_visible_; }

  private:
    std::u32string text_;
    std::size_t caret_ = 0;
    std::size_t first_visible_ = 0;
};

}  // namespace kestrum::viewer
