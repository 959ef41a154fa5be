#include "colour_convert.hpp"

namespace kestrum::tools {

namespace {

// BT.601 limited range in 8-bit fixed point.
inline std::uint8_t luma(int r, int g, int b) {
    return static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
}
inline std::uint8_t chroma_u(int r, int g, int b) {
    return static_cast<std::uint8_t>(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
}
inline std::uint8_t chroma_v(int r, int g, int b) {
    return static_cast<std::uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
}

}  // namespace

void bgrx_to_i420(const std::uint8_t* pixels, std::size_t stride, Picture& picture) {
    const int width = picture.width;
    const int half_width = width / 2;
    for (int y = 0; y < picture.height; y += 2) {
        const std::uint8_t* rows[2] = {pixels + stride * y, pixels + stride * (y + 1)};
        std::uint8_t* luma_rows[2] = {picture.y.data() + static_cast<std::size_t>(y) * width,
                                      picture.y.data() + static_cast<std::size_t>(y + 1) * width};
        std::uint8_t* u = picture.u.data() + static_cast<std::size_t>(y / 2) * half_width;
        std::uint8_t* v = picture.v.data() + static_cast<std::size_t>(y / 2) * half_width;
        for (int x = 0; x < width; x += 2) {
            int r = 0, g = 0, b = 0;
            for (int row = 0; row < 2; ++row) {
                for (int column = 0; column < 2; ++column) {
                    const std::uint8_t* p = rows[row] + (x + column) * 4;
                    luma_rows[row][x + column] = luma(p[2], p[1], p[0]);
                    b += p[0];
                    g += p[1];
                    r += p[2];
                }
            }
            u[x / 2] = chroma_u((r + 2) / 4, (g + 2) / 4, (b + 2) / 4);
            v[x / 2] = chroma_v((r + 2) / 4, (g + 2) / 4, (b + 2) / 4);
        }
    }
}

}  // namespace kestrum::tools
