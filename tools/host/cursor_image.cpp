#include "cursor_image.hpp"

#include <array>
#include <string_view>

namespace kestrum::tools {

namespace {

// '#' outline, '.' fill, ' ' transparent; the shadow is added one pixel down and right.
constexpr std::array<std::string_view, 19> kArrow = {
    "#           ", "##          ", "#.#         ", "#..#        ", "#...#       ",
    "#....#      ", "#.....#     ", "#......#    ", "#.......#   ", "#........#  ",
    "#.........# ", "#......#####", "#...#..#    ", "#..# #..#   ", "#.#  #..#   ",
    "##    #..#  ", "#     #..#  ", "       #..# ", "       ###  ",
};

}  // namespace

CursorImage arrow_cursor() {
    CursorImage image;
    image.width = 16;
    image.height = 24;
    image.pixels.assign(static_cast<std::size_t>(image.width) * image.height * 4, 0);
    auto pixel = [&](std::size_t x, std::size_t y) {
        return image.pixels.begin() + static_cast<std::ptrdiff_t>((y * image.width + x) * 4);
    };
    auto set = [&](std::size_t x, std::size_t y, std::uint8_t grey, std::uint8_t alpha) {
        auto p = pixel(x, y);
        p[0] = grey;
        p[1] = grey;
        p[2] = grey;
        p[3] = alpha;
    };
    for (std::size_t y = 0; y < kArrow.size(); ++y) {
        for (std::size_t x = 0; x < kArrow[y].size(); ++x) {
            if (kArrow[y][x] != ' ' && x + 1 < image.width && y + 1 < image.height) {
                set(x + 1, y + 1, 0, 80);
            }
        }
    }
    for (std::size_t y = 0; y < kArrow.size(); ++y) {
        for (std::size_t x = 0; x < kArrow[y].size(); ++x) {
            if (kArrow[y][x] == '#') {
                set(x, y, 0, 255);
            } else if (kArrow[y][x] == '.') {
                set(x, y, 255, 255);
            }
        }
    }
    return image;
}

}  // namespace kestrum::tools
