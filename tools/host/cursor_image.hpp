#pragma once

#include <cstdint>
#include <vector>

namespace kestrum::tools {

// A cursor picture as the viewer draws it: rows from the top, pixels left to right, 4 bytes
// each in the order blue, green, red, alpha (not premultiplied).
struct CursorImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int32_t hot_x = 0;
    std::int32_t hot_y = 0;
    std::vector<std::uint8_t> pixels;
};

// The arrow shown for the synthetic source: white with a black outline, a soft shadow, its
// hotspot at the tip.
CursorImage arrow_cursor();

}  // namespace kestrum::tools
