#include "codec/picture.hpp"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace kestrum::codec {
namespace {

std::uint64_t chroma_row_bytes(std::uint32_t width) {
    return 2 * ((std::uint64_t{width} + 1) / 2);
}

std::uint64_t chroma_rows(std::uint32_t height) {
    return (std::uint64_t{height} + 1) / 2;
}

// The packed picture is written with streaming stores where the rows allow it: it is read
// again only when it is shown, so it need not displace the decoder's working set from the
// caches, and its memory is not read before it is overwritten.
bool aligned(const std::uint8_t* at) {
    return reinterpret_cast<std::uintptr_t>(at) % 16 == 0;
}

void copy_row(const std::uint8_t* from, std::size_t bytes, std::uint8_t* to) {
    std::size_t i = 0;
#if defined(__x86_64__)
    if (aligned(to)) {
        for (; i + 64 <= bytes; i += 64) {
            const auto* source = reinterpret_cast<const __m128i*>(from + i);
            auto* target = reinterpret_cast<__m128i*>(to + i);
            const __m128i a = _mm_loadu_si128(source);
            const __m128i b = _mm_loadu_si128(source + 1);
            const __m128i c = _mm_loadu_si128(source + 2);
            const __m128i d = _mm_loadu_si128(source + 3);
            _mm_stream_si128(target, a);
            _mm_stream_si128(target + 1, b);
            _mm_stream_si128(target + 2, c);
            _mm_stream_si128(target + 3, d);
        }
    }
#endif
    std::memcpy(to + i, from + i, bytes - i);
}

void copy_luma(const std::uint8_t* luma, std::size_t stride, std::uint32_t width,
               std::uint32_t height, std::uint8_t* out) {
    for (std::uint32_t y = 0; y < height; ++y) {
        copy_row(luma + y * stride, width, out + std::size_t{y} * width);
    }
}

// Streaming stores are weakly ordered: fenced before the picture is handed on.
void end_streaming() {
#if defined(__x86_64__)
    _mm_sfence();
#endif
}

}  // namespace

std::uint64_t picture_bytes(PixelLayout layout, std::uint32_t width, std::uint32_t height) {
    if (width == 0 || height == 0) {
        return 0;
    }
    // Sizes from a hostile stream can take more than 64 bits; those saturate, and no buffer
    // holds that many.
    const std::uint64_t pixels = std::uint64_t{width} * height;
    std::uint64_t bytes = 0;
    switch (layout) {
        case PixelLayout::Bgra:
            if (__builtin_mul_overflow(pixels, 4, &bytes)) {
                return UINT64_MAX;
            }
            return bytes;
        case PixelLayout::Nv12:
            if (__builtin_add_overflow(pixels, chroma_row_bytes(width) * chroma_rows(height),
                                       &bytes)) {
                return UINT64_MAX;
            }
            return bytes;
        case PixelLayout::I420:
            return 0;
    }
    return 0;
}

bool PictureView::complete() const {
    if (layout == PixelLayout::I420) {
        // Lent by the decoder, which made the planes for this size.
        return width != 0 && height != 0 && planes.luma != nullptr && planes.cb != nullptr &&
               planes.cr != nullptr;
    }
    const std::uint64_t needed = picture_bytes(layout, width, height);
    return needed != 0 && needed <= pixels.size();
}

Nv12Planes PictureView::nv12_planes() const {
    const std::size_t luma_bytes = std::size_t{width} * height;
    return Nv12Planes{pixels.data(), width, pixels.data() + luma_bytes,
                      static_cast<std::size_t>(chroma_row_bytes(width))};
}

void pack_nv12(const Nv12Planes& planes, std::uint32_t width, std::uint32_t height,
               std::uint8_t* out) {
    copy_luma(planes.luma, planes.luma_stride, width, height, out);
    const auto row_bytes = static_cast<std::size_t>(chroma_row_bytes(width));
    std::uint8_t* chroma = out + std::size_t{width} * height;
    for (std::uint64_t row = 0; row < chroma_rows(height); ++row) {
        copy_row(planes.chroma + row * planes.chroma_stride, row_bytes, chroma + row * row_bytes);
    }
    end_streaming();
}

std::optional<std::vector<std::uint8_t>> bgra_copy(const PictureView& picture) {
    if (!picture.complete()) {
        return std::nullopt;
    }
    const std::size_t bytes = std::size_t{picture.width} * picture.height * 4;
    if (picture.layout == PixelLayout::Bgra) {
        return std::vector<std::uint8_t>(picture.pixels.begin(), picture.pixels.begin() + bytes);
    }
    std::vector<std::uint8_t> out(bytes);
    if (picture.layout == PixelLayout::I420) {
        convert_to_bgra(picture.planes, picture.width, picture.height, out.data());
    } else {
        convert_to_bgra(picture.nv12_planes(), picture.width, picture.height, out.data());
    }
    return out;
}

}  // namespace kestrum::codec
