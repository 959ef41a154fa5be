#include "colour_convert.hpp"

#include <libyuv/convert_from_argb.h>

namespace kestrum::tools {

// libyuv's "ARGB" is the byte order blue, green, red, alpha in memory, as an X image of depth
// 24 lays its pixels out; its I420 is limited-range BT.601 with 2x2 chroma averages.
void bgrx_to_i420(const std::uint8_t* pixels, std::size_t stride, Picture& picture) {
    const int half_width = picture.width / 2;
    libyuv::ARGBToI420(pixels, static_cast<int>(stride), picture.y.data(), picture.width,
                       picture.u.data(), half_width, picture.v.data(), half_width, picture.width,
                       picture.height);
}

}  // namespace kestrum::tools
