/*
 * Checks set1_code, which turns an SDL scan code into an optional scan number with an extended
 * flag. One test compares chosen keys with literal codes, including keys that must have none. The
 * other sweeps the whole SDL range and remembers the first key seen for each code, so that an
 * unexpected clash is reported with both key names.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <utility>

#include <SDL_keyboard.h>

#include "viewer/scan_codes_sdl.hpp"

namespace kestrum::viewer {
namespace {

// The codes a Win32 key message carries for these keys (scan code, extended flag).
TEST(ScanCodes, MatchWhatWindowsReports) {
    struct Case {
        SDL_Scancode key;
        std::optional<KeyCode> code;
    };
    // The flag matters as much as the number: 0x1C is Return without it and keypad Enter with it,
    // so a row passes only if both parts agree.
    const Case cases[] = {
        {SDL_SCANCODE_A, KeyCode{0x1E, false}},
        {SDL_SCANCODE_Q, KeyCode{0x10, false}},
        {SDL_SCANCODE_Z, KeyCode{0x2C, false}},
        {SDL_SCANCODE_1, KeyCode{0x02, false}},
        {SDL_SCANCODE_0, KeyCode{0x0B, false}},
        {SDL_SCANCODE_ESCAPE, KeyCode{0x01, false}},
        {SDL_SCANCODE_RETURN, KeyCode{0x1C, false}},
        {SDL_SCANCODE_KP_ENTER, KeyCode{0x1C, true}},
        {SDL_SCANCODE_LCTRL, KeyCode{0x1D, false}},
        {SDL_SCANCODE_RCTRL, KeyCode{0x1D, true}},
        {SDL_SCANCODE_LALT, KeyCode{0x38, false}},
        {SDL_SCANCODE_RALT, KeyCode{0x38, true}},
        {SDL_SCANCODE_LSHIFT, KeyCode{0x2A, false}},
        {SDL_SCANCODE_RSHIFT, KeyCode{0x36, false}},
        {SDL_SCANCODE_LGUI, KeyCode{0x5B, true}},
        {SDL_SCANCODE_APPLICATION, KeyCode{0x5D, true}},
        {SDL_SCANCODE_UP, KeyCode{0x48, true}},
        {SDL_SCANCODE_KP_8, KeyCode{0x48, false}},
        {SDL_SCANCODE_DELETE, KeyCode{0x53, true}},
        {SDL_SCANCODE_KP_PERIOD, KeyCode{0x53, false}},
        {SDL_SCANCODE_KP_DIVIDE, KeyCode{0x35, true}},
        {SDL_SCANCODE_SLASH, KeyCode{0x35, false}},
        {SDL_SCANCODE_KP_MULTIPLY, KeyCode{0x37, false}},
        {SDL_SCANCODE_PRINTSCREEN, KeyCode{0x37, true}},
        {SDL_SCANCODE_F1, KeyCode{0x3B, false}},
        {SDL_SCANCODE_F10, KeyCode{0x44, false}},
        {SDL_SCANCODE_F11, KeyCode{0x57, false}},
        {SDL_SCANCODE_F12, KeyCode{0x58, false}},
        {SDL_SCANCODE_NONUSBACKSLASH, KeyCode{0x56, false}},
        // Windows's own pair: Pause without the extended flag, Num Lock with it.
        {SDL_SCANCODE_PAUSE, KeyCode{0x45, false}},
        {SDL_SCANCODE_NUMLOCKCLEAR, KeyCode{0x45, true}},
        {SDL_SCANCODE_UNKNOWN, std::nullopt},
        {SDL_SCANCODE_AGAIN, std::nullopt},
        {SDL_NUM_SCANCODES, std::nullopt},
    };
    for (const Case& c : cases) {
        // Names the key in a failure, since the compared codes alone don't say which row they came
        // from.
        SCOPED_TRACE(SDL_GetScancodeName(c.key));
        EXPECT_EQ(set1_code(c.key), c.code);
    }
}

// Two keys with one code would be the same key to the host; only these are the same key.
TEST(ScanCodes, NoTwoKeysShareACode) {
    // Each pair must have the lower SDL value first, because the sweep looks up the earlier key
    // followed by the current one.
    const std::set<std::pair<SDL_Scancode, SDL_Scancode>> same_key = {
        {SDL_SCANCODE_BACKSLASH, SDL_SCANCODE_NONUSHASH},
        {SDL_SCANCODE_MUTE, SDL_SCANCODE_AUDIOMUTE},
    };
    std::map<std::pair<int, bool>, SDL_Scancode> seen;
    int mapped = 0;
    // SDL_NUM_SCANCODES is one past the last valid value, so the sweep excludes it; the table
    // above covers it as an input without a code.
    for (int i = 0; i < SDL_NUM_SCANCODES; ++i) {
        const auto key = static_cast<SDL_Scancode>(i);
        auto code = set1_code(key);
        if (!code) {
            continue;
        }
        ++mapped;
        EXPECT_NE(code->scan, 0) << SDL_GetScancodeName(key);
        // When the code is already present, emplace leaves the old entry alone, so at->second is
        // the first key that had it.
        auto [at, inserted] = seen.emplace(std::pair{int{code->scan}, code->extended}, key);
        if (!inserted) {
            EXPECT_TRUE(same_key.contains({at->second, key}))
                << SDL_GetScancodeName(at->second) << " and " << SDL_GetScancodeName(key);
        }
    }
    // Every key of a full-size PC keyboard.
    EXPECT_GE(mapped, 104);
}

}  // namespace
}  // namespace kestrum::viewer
