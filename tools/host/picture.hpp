#pragma once

#include <cstdint>
#include <vector>

namespace kestrum::tools {

// One picture in I420: a full-size luma plane and two chroma planes of half width and height.
// Width and height are even.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> y;
    std::vector<std::uint8_t> u;
    std::vector<std::uint8_t> v;

    Picture() = default;
    Picture(int picture_width, int picture_height)
        : width(picture_width),
          height(picture_height),
          y(static_cast<std::size_t>(width) * height),
          u(static_cast<std::size_t>(width / 2) * (height / 2)),
          v(static_cast<std::size_t>(width / 2) * (height / 2)) {}
};

}  // namespace kestrum::tools
