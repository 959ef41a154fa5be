#include "codec/color.hpp"

#include <algorithm>

namespace kestrum::codec {
namespace {

constexpr std::size_t kPixelBytes = 4;

inline std::uint8_t clamp_byte(std::int32_t value) {
    return static_cast<std::uint8_t>(std::clamp(value, 0, 255));
}

inline void store_pixel(std::uint8_t* out, std::int32_t y, std::int32_t u, std::int32_t v) {
    const std::int32_t l = 298 * (y - 16);
    const std::int32_t cu = u - 128;
    const std::int32_t cv = v - 128;
    out[0] = clamp_byte((l + 516 * cu + 128) >> 8);
    out[1] = clamp_byte((l - 100 * cu - 208 * cv + 128) >> 8);
    out[2] = clamp_byte((l + 409 * cv + 128) >> 8);
    out[3] = 255;
}

// One output row. Chroma sample c (0-based, one per two pixels) is at cb[c * step] and
// cr[c * step]; columns past the last of `samples` chroma samples reuse the last one.
void convert_row(const std::uint8_t* luma, const std::uint8_t* cb, const std::uint8_t* cr,
                 std::size_t step, std::uint32_t samples, std::uint32_t width, std::uint8_t* out) {
    for (std::uint32_t x = 0; x < width; ++x) {
        const std::size_t c = std::min(x / 2, samples - 1) * step;
        store_pixel(out + std::size_t{x} * kPixelBytes, luma[x], cb[c], cr[c]);
    }
}

}  // namespace

void convert_to_bgra(const Nv12Planes& planes, std::uint32_t width, std::uint32_t height,
                     std::uint8_t* out) {
    const std::uint32_t samples = (width + 1) / 2;
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* chroma = planes.chroma + (y / 2) * planes.chroma_stride;
        convert_row(planes.luma + y * planes.luma_stride, chroma, chroma + 1, 2, samples, width,
                    out + std::size_t{y} * width * kPixelBytes);
    }
}

void convert_to_bgra(const I420Planes& planes, std::uint32_t width, std::uint32_t height,
                     std::uint8_t* out) {
    const std::uint32_t samples = (width + 1) / 2;
    for (std::uint32_t y = 0; y < height; ++y) {
        convert_row(planes.luma + y * planes.luma_stride, planes.cb + (y / 2) * planes.cb_stride,
                    planes.cr + (y / 2) * planes.cr_stride, 1, samples, width,
                    out + std::size_t{y} * width * kPixelBytes);
    }
}

std::optional<std::vector<std::uint8_t>> nv12_to_bgra(ByteView nv12, std::uint32_t width,
                                                      std::uint32_t height) {
    if (width == 0 || height == 0) {
        return std::nullopt;
    }
    const std::uint64_t n = std::uint64_t{width} * height;
    if (nv12.size() < n + n / 2) {
        return std::nullopt;
    }
    // The packed chroma plane has height / 2 rows holding width / 2 whole pairs each.
    const std::uint32_t chroma_rows = height / 2;
    const std::uint32_t pairs = width / 2;
    if (chroma_rows == 0 || pairs == 0) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> out(n * kPixelBytes);
    const std::uint8_t* chroma_plane = nv12.data() + n;
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* chroma =
            chroma_plane + std::size_t{std::min(y / 2, chroma_rows - 1)} * width;
        convert_row(nv12.data() + std::size_t{y} * width, chroma, chroma + 1, 2, pairs, width,
                    out.data() + std::size_t{y} * width * kPixelBytes);
    }
    return out;
}

}  // namespace kestrum::codec
