#include "codec/color.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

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

// 16 pixels with a chroma pair of their own each: zero-extended luma and (Cb, Cr) words in
// pixel order within the lanes (lane 0 for pixels 0-7, lane 1 for 8-15).
__attribute__((target("avx2"))) inline void store_16_sampled(__m256i y, __m256i pairs,
                                                             const Factors& f, std::uint8_t* out) {
    const ChromaTerms t = chroma_terms(_mm256_and_si256(pairs, _mm256_set1_epi16(0x00ff)),
                                       _mm256_srli_epi16(pairs, 8), f);
    const __m256i y42 = _mm256_mullo_epi16(y, f.y42);
    const __m256i b = channel(y, y42, t.whole_b, t.rest_b);
    const __m256i g = channel(y, y42, t.whole_g, t.rest_g);
    const __m256i r = channel(y, y42, t.whole_r, t.rest_r);
    const __m256i bg = _mm256_packus_epi16(b, g);
    const __m256i ra = _mm256_packus_epi16(r, _mm256_set1_epi16(255));
    const __m256i br = _mm256_unpacklo_epi8(bg, ra);
    const __m256i ga = _mm256_unpackhi_epi8(bg, ra);
    const __m256i low = _mm256_unpacklo_epi8(br, ga);   // pixels 0-3 | 8-11
    const __m256i high = _mm256_unpackhi_epi8(br, ga);  // pixels 4-7 | 12-15
    auto* dst = reinterpret_cast<__m256i*>(out);
    _mm256_storeu_si256(dst, _mm256_permute2x128_si256(low, high, 0x20));
    _mm256_storeu_si256(dst + 1, _mm256_permute2x128_si256(low, high, 0x31));
}

__attribute__((target("avx2"))) inline __m256i load_shuffle(const std::uint8_t (&shuffle)[32]) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(shuffle));
}

// The bytes of one window of each half, picked out by that window's shuffle.
__attribute__((target("avx2"))) inline __m256i window_bytes(const std::uint8_t* row,
                                                            const std::uint32_t (&from)[2][2],
                                                            std::size_t window,
                                                            const std::uint8_t (&shuffle)[32]) {
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + from[0][window]));
    const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + from[1][window]));
    return _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(first), second, 1),
                               load_shuffle(shuffle));
}

template <bool SecondWindow>
__attribute__((target("avx2"))) inline __m256i sampled_bytes(const std::uint8_t* row,
                                                             const std::uint32_t (&from)[2][2],
                                                             const std::uint8_t (&shuffle)[2][32]) {
    const __m256i bytes = window_bytes(row, from, 0, shuffle[0]);
    if constexpr (SecondWindow) {
        return _mm256_or_si256(bytes, window_bytes(row, from, 1, shuffle[1]));
    }
    return bytes;
}

// Output columns [0, 16 * blocks) of one sampled row.
template <bool SecondLuma, bool SecondChroma>
__attribute__((target("avx2"))) void convert_sampled_avx2(const std::uint8_t* luma,
                                                          const std::uint8_t* chroma,
                                                          const ColumnSampling& sampling,
                                                          std::uint8_t* out) {
    const Factors factors = make_factors();
    const auto blocks = sampling.blocks();
    const std::uint32_t* columns = sampling.columns().data();
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const ColumnSampling::Block& block = blocks[i];
        std::uint8_t* at = out + i * 16 * kPixelBytes;
        if (block.windowed) {
            store_16_sampled(
                sampled_bytes<SecondLuma>(luma, block.luma_from, block.luma_shuffle),
                sampled_bytes<SecondChroma>(chroma, block.chroma_from, block.chroma_shuffle),
                factors, at);
            continue;
        }
        // Gathered: luma bytes 0-15 in both lanes, chroma pairs in order.
        alignas(16) std::uint8_t gathered_luma[16];
        alignas(32) std::uint8_t gathered_chroma[32];
        for (std::size_t j = 0; j < 16; ++j) {
            const std::uint32_t x = columns[i * 16 + j];
            const std::size_t c = std::size_t{x / 2} * 2;
            gathered_luma[j] = luma[x];
            gathered_chroma[2 * j] = chroma[c];
            gathered_chroma[2 * j + 1] = chroma[c + 1];
        }
        const __m256i y = _mm256_shuffle_epi8(
            _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<__m128i*>(gathered_luma))),
            load_shuffle(block.luma_shuffle[0]));
        store_16_sampled(y, _mm256_load_si256(reinterpret_cast<__m256i*>(gathered_chroma)), factors,
                         at);
    }
}

void convert_sampled_vector(const std::uint8_t* luma, const std::uint8_t* chroma,
                            const ColumnSampling& sampling, std::uint8_t* out) {
    if (sampling.second_luma_window()) {
        if (sampling.second_chroma_window()) {
            convert_sampled_avx2<true, true>(luma, chroma, sampling, out);
        } else {
            convert_sampled_avx2<true, false>(luma, chroma, sampling, out);
        }
    } else if (sampling.second_chroma_window()) {
        convert_sampled_avx2<false, true>(luma, chroma, sampling, out);
    } else {
        convert_sampled_avx2<false, false>(luma, chroma, sampling, out);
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

namespace {

constexpr std::uint8_t kZeroByte = 0x80;

// Where one half of a block reads `count` bytes at each of `positions` (ascending) in a row of
// `row_bytes`: one or two 16-byte windows inside the row, or none when two do not cover them.
struct HalfWindows {
    std::uint32_t from[2];
    bool second;
    bool covered;

    HalfWindows(std::uint32_t low, std::uint32_t high, std::uint32_t row_bytes)
        : from{std::min(low, row_bytes - 16), 0}, second(high >= from[0] + 16), covered(true) {
        from[1] = second ? std::min(from[0] + 16, row_bytes - 16) : from[0];
        covered = high < from[1] + 16;
    }

    // The window holding position p and p's offset in it.
    std::pair<std::size_t, std::uint8_t> place(std::uint32_t p) const {
        const std::size_t window = p < from[0] + 16 ? 0 : 1;
        return {window, static_cast<std::uint8_t>(p - from[window])};
    }
};

// Lays out the block of output columns [first, first + 16). Chroma positions are even and the
// windows start at even offsets, so a pair never straddles two windows.
ColumnSampling::Block make_block(std::span<const std::uint32_t> columns, std::size_t first,
                                 std::uint32_t picture_width, bool& second_luma,
                                 bool& second_chroma) {
    ColumnSampling::Block block{};
    std::memset(block.luma_shuffle, kZeroByte, sizeof block.luma_shuffle);
    std::memset(block.chroma_shuffle, kZeroByte, sizeof block.chroma_shuffle);
    const std::uint32_t chroma_bytes = 2 * ((picture_width + 1) / 2);
    block.windowed = picture_width >= 16;
    if (block.windowed) {
        bool luma_two = false;
        bool chroma_two = false;
        for (std::size_t half = 0; half < 2; ++half) {
            const std::uint32_t low = columns[first + 8 * half];
            const std::uint32_t high = columns[first + 8 * half + 7];
            const HalfWindows luma(low, high, picture_width);
            const HalfWindows chroma(low / 2 * 2, high / 2 * 2 + 1, chroma_bytes);
            block.windowed = block.windowed && luma.covered && chroma.covered;
            luma_two = luma_two || luma.second;
            chroma_two = chroma_two || chroma.second;
            for (std::size_t w = 0; w < 2; ++w) {
                block.luma_from[half][w] = luma.from[w];
                block.chroma_from[half][w] = chroma.from[w];
            }
            for (std::size_t j = 8 * half; j < 8 * half + 8; ++j) {
                const std::uint32_t x = columns[first + j];
                const auto [luma_window, luma_at] = luma.place(x);
                block.luma_shuffle[luma_window][2 * j] = luma_at;
                const auto [chroma_window, chroma_at] = chroma.place(x / 2 * 2);
                block.chroma_shuffle[chroma_window][2 * j] = chroma_at;
                block.chroma_shuffle[chroma_window][2 * j + 1] =
                    static_cast<std::uint8_t>(chroma_at + 1);
            }
        }
        if (block.windowed) {
            second_luma = second_luma || luma_two;
            second_chroma = second_chroma || chroma_two;
            return block;
        }
    }
    // Gathered: luma bytes 0-15 in both lanes (lane 1 takes 8-15), chroma pairs in order.
    block.windowed = false;
    std::memset(block.luma_shuffle, kZeroByte, sizeof block.luma_shuffle);
    for (std::size_t j = 0; j < 16; ++j) {
        block.luma_shuffle[0][2 * j] = static_cast<std::uint8_t>(j);
    }
    return block;
}

}  // namespace

ColumnSampling::ColumnSampling(std::uint32_t picture_width, std::uint32_t out_width)
    : picture_width_(picture_width), columns_(out_width) {
    for (std::uint32_t k = 0; k < out_width; ++k) {
        columns_[k] = static_cast<std::uint32_t>(std::uint64_t{picture_width} * k / out_width);
    }
    blocks_.reserve(out_width / 16);
    for (std::size_t first = 0; first + 16 <= out_width; first += 16) {
        blocks_.push_back(
            make_block(columns_, first, picture_width, second_luma_window_, second_chroma_window_));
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
    std::size_t done = 0;
#if defined(__x86_64__)
    if (has_avx2()) {
        convert_sampled_vector(luma, chroma, sampling, out);
        done = sampling.blocks().size() * 16;
    }
#endif
    for (std::size_t k = done; k < columns.size(); ++k) {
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
