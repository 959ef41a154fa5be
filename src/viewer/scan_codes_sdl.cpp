/*
 * Translates SDL scancodes, which name a key by its position, into the scan code and extended flag
 * that Windows reports for that key. The pairs are written as a readable table, which the compiler
 * turns into an array indexed by scancode, so a lookup at run time is a range check and one array
 * read, not a search. Nothing here changes after compilation, so lookups need no setup, locking or
 * order. A key without a row in the table yields an empty result.
 */
#include "viewer/scan_codes_sdl.hpp"

#include <array>

namespace kestrum::viewer {

namespace {

// One row of the table. Rows may stand in any order, since the array built from them is indexed by
// scancode. Two rows may share a code, as the backslash and the ISO hash key both give 0x2B, so
// the mapping can't be reversed without choosing between them.
struct Entry {
    // Used directly as an array index, so it must be at least 0 and below SDL_NUM_SCANCODES.
    SDL_Scancode scancode;
    KeyCode code;
};

// The flag is part of the key's identity, not a detail: 0x47 is keypad 7 when plain but Home when
// extended, and 0x1C is Return when plain but keypad Enter when extended.
constexpr KeyCode plain(std::uint16_t scan) {
    return {scan, false};
}
// The extended mark lives only in the flag. The number stays the bare code, without an 0xE0 prefix
// folded into it, so the right Ctrl is 0x1D with true.
constexpr KeyCode extended(std::uint16_t scan) {
    return {scan, true};
}

// The codes Windows reports in key messages, including its two oddities: Pause comes as 0x45
// without the extended flag and Num Lock as 0x45 with it.
constexpr auto kTable = std::to_array<Entry>({
    {SDL_SCANCODE_A, plain(0x1E)},
    {SDL_SCANCODE_B, plain(0x30)},
    {SDL_SCANCODE_C, plain(0x2E)},
    {SDL_SCANCODE_D, plain(0x20)},
    {SDL_SCANCODE_E, plain(0x12)},
    {SDL_SCANCODE_F, plain(0x21)},
    {SDL_SCANCODE_G, plain(0x22)},
    {SDL_SCANCODE_H, plain(0x23)},
    {SDL_SCANCODE_I, plain(0x17)},
    {SDL_SCANCODE_J, plain(0x24)},
    {SDL_SCANCODE_K, plain(0x25)},
    {SDL_SCANCODE_L, plain(0x26)},
    {SDL_SCANCODE_M, plain(0x32)},
    {SDL_SCANCODE_N, plain(0x31)},
    {SDL_SCANCODE_O, plain(0x18)},
    {SDL_SCANCODE_P, plain(0x19)},
    {SDL_SCANCODE_Q, plain(0x10)},
    {SDL_SCANCODE_R, plain(0x13)},
    {SDL_SCANCODE_S, plain(0x1F)},
    {SDL_SCANCODE_T, plain(0x14)},
    {SDL_SCANCODE_U, plain(0x16)},
    {SDL_SCANCODE_V, plain(0x2F)},
    {SDL_SCANCODE_W, plain(0x11)},
    {SDL_SCANCODE_X, plain(0x2D)},
    {SDL_SCANCODE_Y, plain(0x15)},
    {SDL_SCANCODE_Z, plain(0x2C)},
    {SDL_SCANCODE_1, plain(0x02)},
    {SDL_SCANCODE_2, plain(0x03)},
    {SDL_SCANCODE_3, plain(0x04)},
    {SDL_SCANCODE_4, plain(0x05)},
    {SDL_SCANCODE_5, plain(0x06)},
    {SDL_SCANCODE_6, plain(0x07)},
    {SDL_SCANCODE_7, plain(0x08)},
    {SDL_SCANCODE_8, plain(0x09)},
    {SDL_SCANCODE_9, plain(0x0A)},
    {SDL_SCANCODE_0, plain(0x0B)},
    {SDL_SCANCODE_RETURN, plain(0x1C)},
    {SDL_SCANCODE_ESCAPE, plain(0x01)},
    {SDL_SCANCODE_BACKSPACE, plain(0x0E)},
    {SDL_SCANCODE_TAB, plain(0x0F)},
    {SDL_SCANCODE_SPACE, plain(0x39)},
    {SDL_SCANCODE_MINUS, plain(0x0C)},
    {SDL_SCANCODE_EQUALS, plain(0x0D)},
    {SDL_SCANCODE_LEFTBRACKET, plain(0x1A)},
    {SDL_SCANCODE_RIGHTBRACKET, plain(0x1B)},
    {SDL_SCANCODE_BACKSLASH, plain(0x2B)},
    {SDL_SCANCODE_NONUSHASH, plain(0x2B)},  // the same key on ISO keyboards
    {SDL_SCANCODE_SEMICOLON, plain(0x27)},
    {SDL_SCANCODE_APOSTROPHE, plain(0x28)},
    {SDL_SCANCODE_GRAVE, plain(0x29)},
    {SDL_SCANCODE_COMMA, plain(0x33)},
    {SDL_SCANCODE_PERIOD, plain(0x34)},
    {SDL_SCANCODE_SLASH, plain(0x35)},
    {SDL_SCANCODE_CAPSLOCK, plain(0x3A)},
    {SDL_SCANCODE_F1, plain(0x3B)},
    {SDL_SCANCODE_F2, plain(0x3C)},
    {SDL_SCANCODE_F3, plain(0x3D)},
    {SDL_SCANCODE_F4, plain(0x3E)},
    {SDL_SCANCODE_F5, plain(0x3F)},
    {SDL_SCANCODE_F6, plain(0x40)},
    {SDL_SCANCODE_F7, plain(0x41)},
    {SDL_SCANCODE_F8, plain(0x42)},
    {SDL_SCANCODE_F9, plain(0x43)},
    {SDL_SCANCODE_F10, plain(0x44)},
    {SDL_SCANCODE_F11, plain(0x57)},
    {SDL_SCANCODE_F12, plain(0x58)},
    {SDL_SCANCODE_PRINTSCREEN, extended(0x37)},
    {SDL_SCANCODE_SCROLLLOCK, plain(0x46)},
    {SDL_SCANCODE_PAUSE, plain(0x45)},
    {SDL_SCANCODE_INSERT, extended(0x52)},
    {SDL_SCANCODE_HOME, extended(0x47)},
    {SDL_SCANCODE_PAGEUP, extended(0x49)},
    {SDL_SCANCODE_DELETE, extended(0x53)},
    {SDL_SCANCODE_END, extended(0x4F)},
    {SDL_SCANCODE_PAGEDOWN, extended(0x51)},
    {SDL_SCANCODE_RIGHT, extended(0x4D)},
    {SDL_SCANCODE_LEFT, extended(0x4B)},
    {SDL_SCANCODE_DOWN, extended(0x50)},
    {SDL_SCANCODE_UP, extended(0x48)},
    {SDL_SCANCODE_NUMLOCKCLEAR, extended(0x45)},
    {SDL_SCANCODE_KP_DIVIDE, extended(0x35)},
    {SDL_SCANCODE_KP_MULTIPLY, plain(0x37)},
    {SDL_SCANCODE_KP_MINUS, plain(0x4A)},
    {SDL_SCANCODE_KP_PLUS, plain(0x4E)},
    {SDL_SCANCODE_KP_ENTER, extended(0x1C)},
    {SDL_SCANCODE_KP_1, plain(0x4F)},
    {SDL_SCANCODE_KP_2, plain(0x50)},
    {SDL_SCANCODE_KP_3, plain(0x51)},
    {SDL_SCANCODE_KP_4, plain(0x4B)},
    {SDL_SCANCODE_KP_5, plain(0x4C)},
    {SDL_SCANCODE_KP_6, plain(0x4D)},
    {SDL_SCANCODE_KP_7, plain(0x47)},
    {SDL_SCANCODE_KP_8, plain(0x48)},
    {SDL_SCANCODE_KP_9, plain(0x49)},
    {SDL_SCANCODE_KP_0, plain(0x52)},
    {SDL_SCANCODE_KP_PERIOD, plain(0x53)},
    {SDL_SCANCODE_NONUSBACKSLASH, plain(0x56)},
    {SDL_SCANCODE_APPLICATION, extended(0x5D)},
    {SDL_SCANCODE_POWER, extended(0x5E)},
    {SDL_SCANCODE_KP_EQUALS, plain(0x59)},
    {SDL_SCANCODE_F13, plain(0x64)},
    {SDL_SCANCODE_F14, plain(0x65)},
    {SDL_SCANCODE_F15, plain(0x66)},
    {SDL_SCANCODE_F16, plain(0x67)},
    {SDL_SCANCODE_F17, plain(0x68)},
    {SDL_SCANCODE_F18, plain(0x69)},
    {SDL_SCANCODE_F19, plain(0x6A)},
    {SDL_SCANCODE_F20, plain(0x6B)},
    {SDL_SCANCODE_F21, plain(0x6C)},
    {SDL_SCANCODE_F22, plain(0x6D)},
    {SDL_SCANCODE_F23, plain(0x6E)},
    {SDL_SCANCODE_F24, plain(0x76)},
    {SDL_SCANCODE_MUTE, extended(0x20)},
    {SDL_SCANCODE_VOLUMEUP, extended(0x30)},
    {SDL_SCANCODE_VOLUMEDOWN, extended(0x2E)},
    {SDL_SCANCODE_INTERNATIONAL1, plain(0x73)},
    {SDL_SCANCODE_INTERNATIONAL2, plain(0x70)},
    {SDL_SCANCODE_INTERNATIONAL3, plain(0x7D)},
    {SDL_SCANCODE_INTERNATIONAL4, plain(0x79)},
    {SDL_SCANCODE_INTERNATIONAL5, plain(0x7B)},
    {SDL_SCANCODE_LCTRL, plain(0x1D)},
    {SDL_SCANCODE_LSHIFT, plain(0x2A)},
    {SDL_SCANCODE_LALT, plain(0x38)},
    {SDL_SCANCODE_LGUI, extended(0x5B)},
    {SDL_SCANCODE_RCTRL, extended(0x1D)},
    {SDL_SCANCODE_RSHIFT, plain(0x36)},
    {SDL_SCANCODE_RALT, extended(0x38)},
    {SDL_SCANCODE_RGUI, extended(0x5C)},
    {SDL_SCANCODE_AUDIONEXT, extended(0x19)},
    {SDL_SCANCODE_AUDIOPREV, extended(0x10)},
    {SDL_SCANCODE_AUDIOSTOP, extended(0x24)},
    {SDL_SCANCODE_AUDIOPLAY, extended(0x22)},
    {SDL_SCANCODE_AUDIOMUTE, extended(0x20)},  // X servers report the mute key as either
    {SDL_SCANCODE_MEDIASELECT, extended(0x6D)},
    {SDL_SCANCODE_MAIL, extended(0x6C)},
    {SDL_SCANCODE_CALCULATOR, extended(0x21)},
    {SDL_SCANCODE_COMPUTER, extended(0x6B)},
    {SDL_SCANCODE_AC_SEARCH, extended(0x65)},
    {SDL_SCANCODE_AC_HOME, extended(0x32)},
    {SDL_SCANCODE_AC_BACK, extended(0x6A)},
    {SDL_SCANCODE_AC_FORWARD, extended(0x69)},
    {SDL_SCANCODE_AC_STOP, extended(0x68)},
    {SDL_SCANCODE_AC_REFRESH, extended(0x67)},
    {SDL_SCANCODE_AC_BOOKMARKS, extended(0x66)},
    {SDL_SCANCODE_SLEEP, extended(0x5F)},
});

// Built by a lambda that runs during compilation because the result is constexpr. A row whose
// scancode lay outside the array would therefore stop the build instead of writing out of bounds
// at run time.
constexpr auto kByScancode = [] {
    // The braces start every element as an empty optional, which is what marks a scancode without
    // a row.
    std::array<std::optional<KeyCode>, SDL_NUM_SCANCODES> by_scancode{};
    for (const Entry& entry : kTable) {
        // If a scancode were listed twice, the later row would silently replace the earlier one.
        // SDL_SCANCODE_A has the value 4, so its row fills element 4 with 0x1E and false.
        by_scancode[entry.scancode] = entry.code;
    }
    return by_scancode;
}();

}  // namespace

// Callers must check for an empty result before using the code. SDL_SCANCODE_UP gives 0x48 with
// the extended flag, while SDL_SCANCODE_UNKNOWN is in range but has no row and gives nothing.
std::optional<KeyCode> set1_code(SDL_Scancode scancode) {
    // The array's operator[] does no checking of its own, so this test must come before the read.
    // SDL_NUM_SCANCODES is itself one past the last element, hence >= and not >.
    if (scancode < 0 || scancode >= SDL_NUM_SCANCODES) {
        return std::nullopt;
    }
    return kByScancode[scancode];
}

}  // namespace kestrum::viewer
