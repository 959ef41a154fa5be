/*
 * Both converters walk the picture row by row, pick a luma and two chroma samples for each pixel,
 * pass them to reference_pixel and store the result in a BGRA buffer without row padding. The NV12
 * one checks its input's size first; the I420 one relies on the caller for valid pointers, strides
 * and plane sizes.
 */
#pragma once

// Straightforward per-pixel NV12 and I420 to BGRA conversion: the equations written out
// one pixel at a time, to check the fast converter against.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kestrum::codec::testing {

struct Bgra {
    std::uint8_t b, g, r, a;
    bool operator==(const Bgra&) const = default;
};

inline Bgra reference_pixel(int y, int u, int v) {
    const std::int32_t yy = y - 16;
    const std::int32_t uu = u - 128;
    const std::int32_t vv = v - 128;
    const std::int32_t l = 298 * yy;
    // Coefficients are scaled by 256, so adding 128 before the shift rounds to nearest. For (81,
    // 90, 240), l is 19370 and r is (19370 + 45808 + 128) >> 8 = 255.
    const std::int32_t r = (l + 409 * vv + 128) >> 8;
    const std::int32_t g = (l - 100 * uu - 208 * vv + 128) >> 8;
    const std::int32_t b = (l + 516 * uu + 128) >> 8;
    // Clamping must precede the narrowing: the same input gives b = -1, which would otherwise wrap
    // to 255.
    auto clamp = [](std::int32_t c) { return static_cast<std::uint8_t>(std::clamp(c, 0, 255)); };
    return Bgra{clamp(b), clamp(g), clamp(r), 255};
}

// Packed NV12. A pixel whose pair is not inside the planes takes the nearest whole pair.
inline std::optional<std::vector<std::uint8_t>> reference_nv12_to_bgra(
    std::span<const std::uint8_t> nv12, std::uint32_t width, std::uint32_t height) {
    const std::size_t n = std::size_t{width} * height;
    // Sizes below 2 would make the unsigned height / 2 - 1 or width / 2 - 1 wrap around.
    if (width < 2 || height < 2 || nv12.size() < n + n / 2) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> out(n * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::size_t i = std::size_t{y} * width + x;
            const std::uint32_t chroma_row = std::min(y / 2, height / 2 - 1);
            const std::uint32_t pair = std::min(x / 2, width / 2 - 1);
            // Chroma rows are width bytes apart even when width is odd; at width 5, two pairs fill
            // four bytes and the fifth is skipped.
            const std::size_t k = n + std::size_t{chroma_row} * width + pair * 2;
            const Bgra p = reference_pixel(nv12[i], nv12[k], nv12[k + 1]);
            out[4 * i] = p.b;
            out[4 * i + 1] = p.g;
            out[4 * i + 2] = p.r;
            out[4 * i + 3] = p.a;
        }
    }
    return out;
}

// Planar 4:2:0 with strides; chroma planes of ceil(width / 2) x ceil(height / 2) samples.
inline std::vector<std::uint8_t> reference_i420_to_bgra(
    const std::uint8_t* luma, std::size_t luma_stride, const std::uint8_t* cb,
    std::size_t cb_stride, const std::uint8_t* cr, std::size_t cr_stride, std::uint32_t width,
    std::uint32_t height) {
    std::vector<std::uint8_t> out(std::size_t{width} * height * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            // No clamping here: at width 3, x = 2 reads chroma sample 1, which the rounded-up
            // plane width provides.
            const Bgra p =
                reference_pixel(luma[y * luma_stride + x], cb[(y / 2) * cb_stride + x / 2],
                                cr[(y / 2) * cr_stride + x / 2]);
            const std::size_t i = std::size_t{y} * width + x;
            out[4 * i] = p.b;
            out[4 * i + 1] = p.g;
            out[4 * i + 2] = p.r;
            out[4 * i + 3] = p.a;
        }
    }
    return out;
}

}  // namespace kestrum::codec::testing
