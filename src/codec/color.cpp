#include "codec/color.hpp"

#include <algorithm>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

// The source of one output row pair: two luma rows (the same row twice for a lone last row)
// over one chroma row. Chroma sample c is at cb[c * step] and cr[c * step].
struct RowPair {
    const std::uint8_t* luma[2];
    std::uint8_t* out[2];
    const std::uint8_t* cb;
    const std::uint8_t* cr;
    std::size_t step;       // 2 for interleaved Cb, Cr; 1 for separate planes
    std::uint32_t samples;  // chroma samples in the row; later columns reuse the last one
};

void convert_scalar(const RowPair& rows, std::uint32_t from, std::uint32_t width) {
    const int count = rows.luma[1] != rows.luma[0] ? 2 : 1;
    for (int r = 0; r < count; ++r) {
        for (std::uint32_t x = from; x < width; ++x) {
            const std::size_t c = std::min(x / 2, rows.samples - 1) * rows.step;
            store_pixel(rows.out[r] + std::size_t{x} * kPixelBytes, rows.luma[r][x], rows.cb[c],
                        rows.cr[c]);
        }
    }
}

#if defined(__x86_64__)

// 32 pixels of two rows at a time in 16-bit lanes. The fixed-point sums exceed 16 bits, so
// each is split into whole multiples of 256 and a remainder that fits (298 = 256 + 42,
// 409 = 256 + 153, -208 = -256 + 48, 516 = 512 + 4), with the offsets of Y, U and V folded
// into the constants:
//   B = Y + (2U - 272)  + ((42Y + 4U - 1056) >> 8)
//   G = Y + (112 - V)   + ((42Y - 100U + 48V + 6112) >> 8)
//   R = Y + (V - 144)   + ((42Y + 153V - 20128) >> 8)
// Taking whole multiples of 256 out of a sum does not change its floor division, so these are
// exactly the 32-bit equations; the saturating pack is their clamp. Intermediate products may
// wrap in 16 bits, but every sum that is shifted or packed is in range.
struct ChromaTerms {
    __m256i whole_b, whole_g, whole_r;
    __m256i rest_b, rest_g, rest_r;
};

__attribute__((target("avx2"))) inline __m256i k(short value) {
    return _mm256_set1_epi16(value);
}

// Multipliers kept in registers: left as constants, the compiler expands each multiply into
// a longer chain of shifts and adds.
struct Factors {
    __m256i y42, u100, v48, v153;
};

__attribute__((target("avx2"))) inline __m256i opaque(__m256i value) {
    asm("" : "+x"(value));
    return value;
}

__attribute__((target("avx2"))) inline Factors make_factors() {
    return Factors{opaque(k(42)), opaque(k(-100)), opaque(k(48)), opaque(k(153))};
}

__attribute__((target("avx2"))) inline ChromaTerms chroma_terms(__m256i u, __m256i v,
                                                                const Factors& f) {
    return ChromaTerms{
        _mm256_sub_epi16(_mm256_add_epi16(u, u), k(272)),
        _mm256_sub_epi16(k(112), v),
        _mm256_sub_epi16(v, k(144)),
        _mm256_sub_epi16(_mm256_slli_epi16(u, 2), k(1056)),
        _mm256_add_epi16(
            _mm256_add_epi16(_mm256_mullo_epi16(u, f.u100), _mm256_mullo_epi16(v, f.v48)), k(6112)),
        _mm256_sub_epi16(_mm256_mullo_epi16(v, f.v153), k(20128)),
    };
}

// Each chroma sample on its two pixels: the low (or high) quadword of each lane, doubled.
__attribute__((target("avx2"))) inline ChromaTerms spread_low(const ChromaTerms& t) {
    return ChromaTerms{
        _mm256_unpacklo_epi16(t.whole_b, t.whole_b), _mm256_unpacklo_epi16(t.whole_g, t.whole_g),
        _mm256_unpacklo_epi16(t.whole_r, t.whole_r), _mm256_unpacklo_epi16(t.rest_b, t.rest_b),
        _mm256_unpacklo_epi16(t.rest_g, t.rest_g),   _mm256_unpacklo_epi16(t.rest_r, t.rest_r),
    };
}

__attribute__((target("avx2"))) inline ChromaTerms spread_high(const ChromaTerms& t) {
    return ChromaTerms{
        _mm256_unpackhi_epi16(t.whole_b, t.whole_b), _mm256_unpackhi_epi16(t.whole_g, t.whole_g),
        _mm256_unpackhi_epi16(t.whole_r, t.whole_r), _mm256_unpackhi_epi16(t.rest_b, t.rest_b),
        _mm256_unpackhi_epi16(t.rest_g, t.rest_g),   _mm256_unpackhi_epi16(t.rest_r, t.rest_r),
    };
}

__attribute__((target("avx2"))) inline __m256i channel(__m256i y, __m256i y42, __m256i whole,
                                                       __m256i rest) {
    const __m256i part = _mm256_srai_epi16(_mm256_add_epi16(y42, rest), 8);
    return _mm256_add_epi16(_mm256_add_epi16(y, whole), part);
}

// 16 pixels. Lane 0 works on pixels 0-3 and 8-11, lane 1 on 4-7 and 12-15, so that the
// in-lane unpacks at the end leave them in memory order.
__attribute__((target("avx2"))) inline void store_16_pixels(const std::uint8_t* luma,
                                                            const ChromaTerms& t, const Factors& f,
                                                            std::uint8_t* out) {
    const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(luma));
    const __m256i y = _mm256_permute4x64_epi64(_mm256_cvtepu8_epi16(raw), 0xd8);
    const __m256i y42 = _mm256_mullo_epi16(y, f.y42);
    const __m256i b = channel(y, y42, t.whole_b, t.rest_b);
    const __m256i g = channel(y, y42, t.whole_g, t.rest_g);
    const __m256i r = channel(y, y42, t.whole_r, t.rest_r);
    const __m256i bg = _mm256_packus_epi16(b, g);
    const __m256i ra = _mm256_packus_epi16(r, _mm256_set1_epi16(255));
    const __m256i br = _mm256_unpacklo_epi8(bg, ra);
    const __m256i ga = _mm256_unpackhi_epi8(bg, ra);
    auto* dst = reinterpret_cast<__m256i*>(out);
    _mm256_storeu_si256(dst, _mm256_unpacklo_epi8(br, ga));      // pixels 0-3 | 4-7
    _mm256_storeu_si256(dst + 1, _mm256_unpackhi_epi8(br, ga));  // pixels 8-11 | 12-15
}

// Converts columns [0, count) with count a multiple of 32; needs count / 2 chroma samples.
__attribute__((target("avx2"))) void convert_avx2(const RowPair& rows, std::uint32_t count) {
    const bool two_rows = rows.luma[1] != rows.luma[0];
    // Sample pairs 0, 2, 4, 6 to lane 0 and 1, 3, 5, 7 to lane 1, matching store_16_pixels.
    const __m256i order = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
    const Factors factors = make_factors();
    for (std::uint32_t x = 0; x < count; x += 32) {
        const std::size_t c = x / 2;
        __m256i u, v;
        if (rows.step == 2) {
            const __m256i pairs = _mm256_permutevar8x32_epi32(
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows.cb + 2 * c)), order);
            u = _mm256_and_si256(pairs, _mm256_set1_epi16(0x00ff));
            v = _mm256_srli_epi16(pairs, 8);
        } else {
            u = _mm256_permutevar8x32_epi32(_mm256_cvtepu8_epi16(_mm_loadu_si128(
                                                reinterpret_cast<const __m128i*>(rows.cb + c))),
                                            order);
            v = _mm256_permutevar8x32_epi32(_mm256_cvtepu8_epi16(_mm_loadu_si128(
                                                reinterpret_cast<const __m128i*>(rows.cr + c))),
                                            order);
        }
        const ChromaTerms terms = chroma_terms(u, v, factors);
        const std::size_t at = std::size_t{x} * kPixelBytes;
        const ChromaTerms first = spread_low(terms);
        store_16_pixels(rows.luma[0] + x, first, factors, rows.out[0] + at);
        if (two_rows) {
            store_16_pixels(rows.luma[1] + x, first, factors, rows.out[1] + at);
        }
        const ChromaTerms second = spread_high(terms);
        store_16_pixels(rows.luma[0] + x + 16, second, factors, rows.out[0] + at + 64);
        if (two_rows) {
            store_16_pixels(rows.luma[1] + x + 16, second, factors, rows.out[1] + at + 64);
        }
    }
}

bool has_avx2() {
    static const bool supported = __builtin_cpu_supports("avx2");
    return supported;
}

#endif

void convert_rows(const RowPair& rows, std::uint32_t width) {
    std::uint32_t done = 0;
#if defined(__x86_64__)
    if (has_avx2()) {
        // Only columns whose 16-sample chroma block lies wholly inside the row.
        const std::uint32_t covered =
            std::min<std::uint64_t>(width, 2 * std::uint64_t{rows.samples});
        done = covered & ~31u;
        convert_avx2(rows, done);
    }
#endif
    convert_scalar(rows, done, width);
}

template <typename ChromaRow>
void convert_picture(const std::uint8_t* luma, std::size_t luma_stride, std::uint32_t width,
                     std::uint32_t height, std::uint8_t* out, ChromaRow chroma_row) {
    const std::size_t out_stride = std::size_t{width} * kPixelBytes;
    for (std::uint32_t y = 0; y < height; y += 2) {
        const std::uint32_t second = std::min(y + 1, height - 1);
        RowPair rows = chroma_row(y / 2);
        rows.luma[0] = luma + y * luma_stride;
        rows.luma[1] = luma + second * luma_stride;
        rows.out[0] = out + y * out_stride;
        rows.out[1] = out + second * out_stride;
        convert_rows(rows, width);
    }
}

}  // namespace

void convert_to_bgra(const Nv12Planes& planes, std::uint32_t width, std::uint32_t height,
                     std::uint8_t* out) {
    const std::uint32_t samples = (width + 1) / 2;
    convert_picture(planes.luma, planes.luma_stride, width, height, out, [&](std::uint32_t row) {
        const std::uint8_t* chroma = planes.chroma + row * planes.chroma_stride;
        return RowPair{{}, {}, chroma, chroma + 1, 2, samples};
    });
}

void convert_to_bgra(const I420Planes& planes, std::uint32_t width, std::uint32_t height,
                     std::uint8_t* out) {
    const std::uint32_t samples = (width + 1) / 2;
    convert_picture(planes.luma, planes.luma_stride, width, height, out, [&](std::uint32_t row) {
        return RowPair{
            {}, {},     planes.cb + row * planes.cb_stride, planes.cr + row * planes.cr_stride,
            1,  samples};
    });
}

ColumnSampling::ColumnSampling(std::uint32_t picture_width, std::uint32_t out_width)
    : picture_width_(picture_width), columns_(out_width) {
    for (std::uint32_t k = 0; k < out_width; ++k) {
        columns_[k] = static_cast<std::uint32_t>(std::uint64_t{picture_width} * k / out_width);
    }
}

void convert_sampled_row(const Nv12Planes& planes, std::uint32_t row,
                         const ColumnSampling& sampling, std::uint8_t* out) {
    const std::uint8_t* luma = planes.luma + row * planes.luma_stride;
    const std::uint8_t* chroma = planes.chroma + (row / 2) * planes.chroma_stride;
    if (sampling.unscaled()) {
        const RowPair rows{{luma, luma}, {out, out}, chroma,
                           chroma + 1,   2,          (sampling.picture_width() + 1) / 2};
        convert_rows(rows, sampling.picture_width());
        return;
    }
    const auto columns = sampling.columns();
    for (std::size_t k = 0; k < columns.size(); ++k) {
        const std::uint32_t x = columns[k];
        const std::size_t c = std::size_t{x / 2} * 2;
        store_pixel(out + k * kPixelBytes, luma[x], chroma[c], chroma[c + 1]);
    }
}

bool nv12_to_bgra(ByteView nv12, std::uint32_t width, std::uint32_t height,
                  std::span<std::uint8_t> out) {
    if (width == 0 || height == 0) {
        return false;
    }
    const std::uint64_t n = std::uint64_t{width} * height;
    if (nv12.size() < n + n / 2 || out.size() != n * kPixelBytes) {
        return false;
    }
    // The packed chroma plane has height / 2 rows of width / 2 whole pairs; an odd last row
    // or column repeats the nearest pair instead of reading past the planes.
    const std::uint32_t chroma_rows = height / 2;
    const std::uint32_t pairs = width / 2;
    if (chroma_rows == 0 || pairs == 0) {
        return false;
    }
    const std::uint8_t* chroma_plane = nv12.data() + n;
    convert_picture(nv12.data(), width, width, height, out.data(), [&](std::uint32_t row) {
        const std::uint8_t* chroma =
            chroma_plane + std::size_t{std::min(row, chroma_rows - 1)} * width;
        return RowPair{{}, {}, chroma, chroma + 1, 2, pairs};
    });
    return true;
}

std::optional<std::vector<std::uint8_t>> nv12_to_bgra(ByteView nv12, std::uint32_t width,
                                                      std::uint32_t height) {
    if (width == 0 || height == 0 || width / 2 == 0 || height / 2 == 0) {
        return std::nullopt;
    }
    const std::uint64_t n = std::uint64_t{width} * height;
    if (nv12.size() < n + n / 2) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> out(n * kPixelBytes);
    if (!nv12_to_bgra(nv12, width, height, out)) {
        return std::nullopt;
    }
    return out;
}

}  // namespace kestrum::codec
