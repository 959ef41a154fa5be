#pragma once

#include <cstddef>
#include <cstdint>

#include "picture.hpp"

namespace kestrum::tools {

// Rows of 4-byte pixels in the order blue, green, red, unused (an X image of depth 24) into
// limited-range BT.601 I420. `picture` decides the size; its width and height are even and at
// most those of the source.
void bgrx_to_i420(const std::uint8_t* pixels, std::size_t stride, Picture& picture);

}  // namespace kestrum::tools
