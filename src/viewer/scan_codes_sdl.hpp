// SDL's key positions as the PC set-1 scan codes a Win32 key message carries, so that the host
// sees the same Key messages from either viewer.
#pragma once

#include <SDL_scancode.h>

#include <cstdint>
#include <optional>

namespace kestrum::viewer {

struct Set1Code {
    std::uint8_t scan = 0;
    bool extended = false;  // sent with an E0 prefix; bit 24 of a key message's lParam
    bool operator==(const Set1Code&) const = default;
};

// Nothing for positions without a set-1 code.
std::optional<Set1Code> set1_code(SDL_Scancode scancode);

}  // namespace kestrum::viewer
