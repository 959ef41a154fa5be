/*
 * Drives the one-line text field through its editing calls and checks text, caret and visible part
 * after them. Positions and lengths count characters, while the text itself is UTF-8. Scrolling
 * keeps state: scroll_to_caret moves the first visible column, and shown then starts from it, so
 * the tests call them in that order.
 */
#include <gtest/gtest.h>

#include <string>

#include "viewer/text_field.hpp"

namespace kestrum::viewer {
namespace {

TEST(TextField, EditsAtTheCaret) {
    TextField field;
    field.insert("abc");
    EXPECT_EQ(field.caret(), 3u);
    field.move_left();
    field.insert("X");
    EXPECT_EQ(field.text(), "abXc");
    EXPECT_EQ(field.caret(), 3u);

    field.move_home();
    field.erase_back();  // nothing before the caret
    field.erase_forward();
    EXPECT_EQ(field.text(), "bXc");
    EXPECT_EQ(field.caret(), 0u);

    field.move_end();
    field.erase_forward();  // nothing after it
    field.erase_back();
    EXPECT_EQ(field.text(), "bX");
    field.move_right();
    EXPECT_EQ(field.caret(), 2u);

    field.place_caret(1);
    // The letter takes two bytes but one caret step. The text is then three characters long, and
    // 99 is cut back to 3.
    field.insert("\u00e4");
    EXPECT_EQ(field.text(), "b\u00e4X");
    field.place_caret(99);
    EXPECT_EQ(field.caret(), 3u);
}

TEST(TextField, CharactersNotBytes) {
    TextField field;
    // One, two and four bytes: seven in all, but three characters.
    field.insert("p\u00e4\U0001F600");
    EXPECT_EQ(field.length(), 3u);
    field.erase_back();
    EXPECT_EQ(field.text(), "p\u00e4");
    // One mask per character, however many bytes it takes.
    EXPECT_EQ(field.shown(10, "*"), "**");
}

TEST(TextField, InsertTakesOneLineOfPrintableText) {
    struct Case {
        std::string input;
        std::string kept;
    };
    // Input ends at the first line break, and other control characters are dropped. Invalid bytes
    // are replaced one by one, so the two-byte fragment gives two marks. The literal is split
    // after \x01 because the c would otherwise count as a hex digit.
    const Case cases[] = {
        {"12345 67890\nsecond line", "12345 67890"},
        {"pass\r\nword", "pass"},
        {"a\tb\x01"
         "c\x7f",
         "abc"},
        {"bad \xff byte", "bad \uFFFD byte"},
        {"\xe2\x82", "\uFFFD\uFFFD"},  // a cut-off sequence
        {"\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        TextField field;
        field.insert(c.input);
        EXPECT_EQ(field.text(), c.kept);
    }
}

TEST(TextField, KeepsAtMostTheMaximumLength) {
    TextField field;
    field.insert(std::string(TextField::kMaxLength - 2, 'a'));
    // Two places are left, so "bc" goes in and "de" is dropped.
    field.insert("bcde");
    EXPECT_EQ(field.length(), TextField::kMaxLength);
    EXPECT_EQ(field.text().substr(field.length() - 3), "abc");
}

TEST(TextField, ScrollsJustEnoughToKeepTheCaretInside) {
    TextField field;
    field.insert("abcdefgh");
    // Five columns: four characters and the caret after them.
    EXPECT_EQ(field.scroll_to_caret(5), 4u);
    EXPECT_EQ(field.shown(5), "efgh");

    field.move_left();
    field.move_left();
    EXPECT_EQ(field.scroll_to_caret(5), 4u);  // still inside: nothing moves
    field.move_home();
    EXPECT_EQ(field.scroll_to_caret(5), 0u);
    EXPECT_EQ(field.shown(5, "*"), "*****");
    field.move_end();
    EXPECT_EQ(field.scroll_to_caret(5), 4u);

    // Deleting from the end brings hidden text back rather than leaving the field half empty.
    field.erase_back();
    field.erase_back();
    // Six characters remain with the caret at 6, so the first column moves back from 4 to 6 - 4 =
    // 2.
    EXPECT_EQ(field.scroll_to_caret(5), 2u);
    EXPECT_EQ(field.shown(5), "cdef");
    field.move_home();
    field.erase_forward();
    field.erase_forward();
    field.erase_forward();
    field.move_end();
    // The remaining three characters and the caret fit in five columns, so nothing stays hidden.
    EXPECT_EQ(field.scroll_to_caret(5), 0u);
    EXPECT_EQ(field.shown(5), "def");
}

}  // namespace
}  // namespace kestrum::viewer
