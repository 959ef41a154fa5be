// SDL's key positions as the PC set-1 scan codes a Win32 key message carries, so that the host
// sees the same Key messages from either viewer.
#pragma once

#include <SDL_scancode.h>

#include <optional>

#include "viewer/input.hpp"

namespace kestrum::viewer {

// Nothing for positions without a set-1 code.
std::optional<KeyCode> set1_code(SDL_Scancode scancode);

}  // namespace kestrum::viewer
