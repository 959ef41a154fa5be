#include "codec/color.hpp"

#include <algorithm>
#include <atomic>

#include "codec/color_kernels.hpp"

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

// 32 pixels of two rows at a time in 16-bit lanes. The 32-bit sums do not fit in 16 bits, but
// their floor division by 256 can be had from halved sums: 298Y is even, so
// floor(S / 256) = floor(floor(S / 2) / 128) with floor(S / 2) = 149Y + floor(C / 2) for the
// chroma part C of S. With P = 149Y (at most 37995) and H = floor(409V / 2):
//   R = clamp((P + H - 28496) >> 7)
//   G = clamp((P - 50U - 104V + 17392) >> 7)
// Both sums lie in [-28496, 61646], so they are computed as unsigned saturating
// (P + 23651) - cut, with cut = 52147 - H for R and 6259 + 2 (25U + 52V) for G (both in
// [0, 65535]): saturation at 0 is the lower clamp, and the pack clamps the shifted value at
// 255. Blue's sum spans too wide a range for that; its multiple of 512U is taken out first:
//   B = clamp(2U - 21 + ((P + 2U - 32656) >> 7))
// where the shifted sum lies in [-32656, 5849]. These are exactly the 32-bit equations.
// Intermediate values may wrap in 16 bits; every sum that is shifted or packed is in range.
struct ChromaTerms {
    __m256i blue_sum;    // 2U - 32656, added to P before the shift
    __m256i blue_whole;  // 2U - 21, added after it
    __m256i red_cut;
    __m256i green_cut;
};

__attribute__((target("avx2"))) inline __m256i k(short value) {
    return _mm256_set1_epi16(value);
}

// Constants made once per call and kept in registers (or on the stack): left as constants,
// the compiler rebuilds some of them in the loop or expands a multiply into a chain of shifts
// and adds.
struct Factors {
    __m256i y149;
    __m256i red_green_offset;  // 23651
    __m256i alpha;             // 255
    __m256i v409_half;         // 409 * 128: the high half of (V * 256) * 52352 is floor(409V / 2)
    __m256i uv25_52;           // byte factors 25 (for Cb) and 52 (for Cr) of one pair
    __m256i low_byte, high_byte;
    __m256i blue_offset, blue_whole_offset, red_cut_base, green_cut_base;
    // Zero-extends luma bytes 0-3, 8-11 into lane 0 and 4-7, 12-15 into lane 1 (of 16 bytes
    // loaded into both lanes).
    __m256i luma_order;
};

__attribute__((target("avx2"))) inline __m256i opaque(__m256i value) {
    asm("" : "+x"(value));
    return value;
}

__attribute__((target("avx2"))) inline Factors make_factors() {
    constexpr char z = static_cast<char>(0x80);
    using namespace lane16;
    return Factors{
        opaque(k(kY149)),
        opaque(k(kRedGreenOffset)),
        opaque(k(kAlpha)),
        opaque(k(kV409Half)),
        opaque(k(kUv25And52)),
        opaque(k(kLowByte)),
        opaque(k(kHighByte)),
        opaque(k(kBlueOffset)),
        opaque(k(kBlueWholeOffset)),
        opaque(k(kRedCutBase)),
        opaque(k(kGreenCutBase)),
        opaque(_mm256_setr_epi8(0, z, 1, z, 2, z, 3, z, 8, z, 9, z, 10, z, 11, z,  //
                                4, z, 5, z, 6, z, 7, z, 12, z, 13, z, 14, z, 15, z)),
    };
}

// From Cb, Cr pairs, one in each 16-bit lane (Cb in the low byte).
__attribute__((target("avx2"))) inline ChromaTerms chroma_terms(__m256i pairs, const Factors& f) {
    const __m256i u = _mm256_and_si256(pairs, f.low_byte);
    const __m256i v_high = _mm256_and_si256(pairs, f.high_byte);
    const __m256i blue_sum = _mm256_add_epi16(_mm256_add_epi16(u, u), f.blue_offset);
    const __m256i green = _mm256_maddubs_epi16(pairs, f.uv25_52);
    return ChromaTerms{
        blue_sum,
        _mm256_add_epi16(blue_sum, f.blue_whole_offset),
        _mm256_sub_epi16(f.red_cut_base, _mm256_mulhi_epu16(v_high, f.v409_half)),
        _mm256_add_epi16(_mm256_add_epi16(green, green), f.green_cut_base),
    };
}

// Each chroma sample on its two pixels: the low (or high) quadword of each lane, doubled.
__attribute__((target("avx2"))) inline ChromaTerms spread_low(const ChromaTerms& t) {
    return ChromaTerms{
        _mm256_unpacklo_epi16(t.blue_sum, t.blue_sum),
        _mm256_unpacklo_epi16(t.blue_whole, t.blue_whole),
        _mm256_unpacklo_epi16(t.red_cut, t.red_cut),
        _mm256_unpacklo_epi16(t.green_cut, t.green_cut),
    };
}

__attribute__((target("avx2"))) inline ChromaTerms spread_high(const ChromaTerms& t) {
    return ChromaTerms{
        _mm256_unpackhi_epi16(t.blue_sum, t.blue_sum),
        _mm256_unpackhi_epi16(t.blue_whole, t.blue_whole),
        _mm256_unpackhi_epi16(t.red_cut, t.red_cut),
        _mm256_unpackhi_epi16(t.green_cut, t.green_cut),
    };
}

// 16 pixels from zero-extended luma and their chroma terms, as bytes: blue and green of each
// lane's eight pixels, red and alpha of the same.
struct Packed {
    __m256i bg, ra;
};

__attribute__((target("avx2"))) inline Packed convert_16(__m256i y, const ChromaTerms& t,
                                                         const Factors& f) {
    const __m256i p = _mm256_mullo_epi16(y, f.y149);
    const __m256i p_red_green = _mm256_add_epi16(p, f.red_green_offset);
    const __m256i b =
        _mm256_add_epi16(_mm256_srai_epi16(_mm256_add_epi16(p, t.blue_sum), 7), t.blue_whole);
    const __m256i g = _mm256_srli_epi16(_mm256_subs_epu16(p_red_green, t.green_cut), 7);
    const __m256i r = _mm256_srli_epi16(_mm256_subs_epu16(p_red_green, t.red_cut), 7);
    return Packed{_mm256_packus_epi16(b, g), _mm256_packus_epi16(r, f.alpha)};
}

// 16 pixels. Lane 0 works on pixels 0-3 and 8-11, lane 1 on 4-7 and 12-15, so that the
// in-lane unpacks at the end leave them in memory order.
__attribute__((target("avx2"))) inline void store_16_pixels(const std::uint8_t* luma,
                                                            const ChromaTerms& t, const Factors& f,
                                                            std::uint8_t* out) {
    const __m256i raw =
        _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(luma)));
    const __m256i y = _mm256_shuffle_epi8(raw, f.luma_order);
    const Packed packed = convert_16(y, t, f);
    const __m256i br = _mm256_unpacklo_epi8(packed.bg, packed.ra);
    const __m256i ga = _mm256_unpackhi_epi8(packed.bg, packed.ra);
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
        __m256i pairs;
        if (rows.step == 2) {
            pairs = _mm256_permutevar8x32_epi32(
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows.cb + 2 * c)), order);
        } else {
            const __m256i u = _mm256_cvtepu8_epi16(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows.cb + c)));
            const __m256i v = _mm256_cvtepu8_epi16(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows.cr + c)));
            pairs = _mm256_permutevar8x32_epi32(_mm256_or_si256(u, _mm256_slli_epi16(v, 8)), order);
        }
        const ChromaTerms terms = chroma_terms(pairs, factors);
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

// 16 pixels with a chroma pair of their own each, from zero-extended luma in pixel order
// within the lanes (lane 0 for pixels 0-7, lane 1 for 8-15) and the terms of their pairs.
__attribute__((target("avx2"))) inline void store_16_sampled(__m256i y, const ChromaTerms& t,
                                                             const Factors& f, std::uint8_t* out) {
    const Packed packed = convert_16(y, t, f);
    const __m256i br = _mm256_unpacklo_epi8(packed.bg, packed.ra);
    const __m256i ga = _mm256_unpackhi_epi8(packed.bg, packed.ra);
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

// A 16-byte window of a row for each half.
__attribute__((target("avx2"))) inline __m256i half_windows(const std::uint8_t* row,
                                                            const std::uint32_t (&from)[2]) {
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + from[0]));
    const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + from[1]));
    return _mm256_inserti128_si256(_mm256_castsi128_si256(first), second, 1);
}

// The Cb, Cr pairs of a block from both planes' windows, each sample picked out into its byte.
__attribute__((target("avx2"))) inline __m256i planar_pairs(const SampledRows& rows,
                                                            const ColumnSampling::Block& block) {
    return _mm256_or_si256(_mm256_shuffle_epi8(half_windows(rows.cb, block.sample_from),
                                               load_shuffle(block.cb_shuffle)),
                           _mm256_shuffle_epi8(half_windows(rows.cr, block.sample_from),
                                               load_shuffle(block.cr_shuffle)));
}

// Zero-extends gathered luma bytes 0-7 into lane 0 and 8-15 into lane 1 (of 16 bytes loaded
// into both lanes).
alignas(32) constexpr std::uint8_t kGatheredLuma[32] = {
    0, 0x80, 1, 0x80, 2,  0x80, 3,  0x80, 4,  0x80, 5,  0x80, 6,  0x80, 7,  0x80,
    8, 0x80, 9, 0x80, 10, 0x80, 11, 0x80, 12, 0x80, 13, 0x80, 14, 0x80, 15, 0x80};

// Output columns [0, 16 * blocks) of the rows.
template <std::size_t Rows, bool SecondLuma, bool SecondChroma, bool Planar>
__attribute__((target("avx2"))) void convert_sampled_avx2(const SampledRows& rows,
                                                          const ColumnSampling& sampling) {
    const Factors factors = make_factors();
    const auto blocks = sampling.blocks();
    const std::uint32_t* columns = sampling.columns().data();
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const ColumnSampling::Block& block = blocks[i];
        const std::size_t at = i * 16 * kPixelBytes;
        if (Planar ? block.planar_windowed : block.windowed) {
            __m256i pairs;
            if constexpr (Planar) {
                pairs = planar_pairs(rows, block);
            } else {
                pairs =
                    sampled_bytes<SecondChroma>(rows.cb, block.chroma_from, block.chroma_shuffle);
            }
            const ChromaTerms terms = chroma_terms(pairs, factors);
            for (std::size_t r = 0; r < Rows; ++r) {
                store_16_sampled(
                    sampled_bytes<SecondLuma>(rows.luma[r], block.luma_from, block.luma_shuffle),
                    terms, factors, rows.out[r] + at);
            }
            continue;
        }
        // Gathered: luma bytes 0-15 in both lanes, chroma pairs in order.
        alignas(32) std::uint8_t gathered_chroma[32];
        for (std::size_t j = 0; j < 16; ++j) {
            const std::size_t c = std::size_t{columns[i * 16 + j] / 2} * rows.step;
            gathered_chroma[2 * j] = rows.cb[c];
            gathered_chroma[2 * j + 1] = rows.cr[c];
        }
        const ChromaTerms terms = chroma_terms(
            _mm256_load_si256(reinterpret_cast<const __m256i*>(gathered_chroma)), factors);
        for (std::size_t r = 0; r < Rows; ++r) {
            alignas(16) std::uint8_t gathered_luma[16];
            for (std::size_t j = 0; j < 16; ++j) {
                gathered_luma[j] = rows.luma[r][columns[i * 16 + j]];
            }
            const __m256i y = _mm256_shuffle_epi8(
                _mm256_broadcastsi128_si256(
                    _mm_load_si128(reinterpret_cast<const __m128i*>(gathered_luma))),
                load_shuffle(kGatheredLuma));
            store_16_sampled(y, terms, factors, rows.out[r] + at);
        }
    }
}

template <std::size_t Rows, bool SecondLuma>
void convert_sampled_vector(const SampledRows& rows, const ColumnSampling& sampling) {
    if (rows.step == 1) {
        convert_sampled_avx2<Rows, SecondLuma, false, true>(rows, sampling);
    } else if (sampling.second_chroma_window()) {
        convert_sampled_avx2<Rows, SecondLuma, true, false>(rows, sampling);
    } else {
        convert_sampled_avx2<Rows, SecondLuma, false, false>(rows, sampling);
    }
}

template <std::size_t Rows>
void convert_sampled_vector(const SampledRows& rows, const ColumnSampling& sampling) {
    if (sampling.second_luma_window()) {
        convert_sampled_vector<Rows, true>(rows, sampling);
    } else {
        convert_sampled_vector<Rows, false>(rows, sampling);
    }
}

void convert_sampled_vector(const SampledRows& rows, const ColumnSampling& sampling) {
    if (rows.count == 2) {
        convert_sampled_vector<2>(rows, sampling);
    } else {
        convert_sampled_vector<1>(rows, sampling);
    }
}

#endif

std::atomic<VectorKernels>& chosen_kernels() {
    static std::atomic<VectorKernels> kernels{available_vector_kernels()};
    return kernels;
}

VectorKernels kernels() {
    return chosen_kernels().load(std::memory_order_relaxed);
}

void convert_rows(const RowPair& rows, std::uint32_t width) {
    std::uint32_t done = 0;
#if defined(__x86_64__)
    if (kernels() >= VectorKernels::Avx2) {
        // Only columns whose 16-sample chroma block lies wholly inside the row.
        const std::uint32_t covered =
            std::min<std::uint64_t>(width, 2 * std::uint64_t{rows.samples});
        done = covered & ~31u;
        if (kernels() == VectorKernels::Avx512) {
            convert_avx512(rows, done);
        } else {
            convert_avx2(rows, done);
        }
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

// The chroma of one picture row: sample c at cb[c * step] and cr[c * step].
struct ChromaRow {
    const std::uint8_t* cb;
    const std::uint8_t* cr;
    std::size_t step;
};

ChromaRow chroma_row(const Nv12Planes& planes, std::uint32_t row) {
    const std::uint8_t* chroma = planes.chroma + (row / 2) * planes.chroma_stride;
    return {chroma, chroma + 1, 2};
}

ChromaRow chroma_row(const I420Planes& planes, std::uint32_t row) {
    return {planes.cb + (row / 2) * planes.cb_stride, planes.cr + (row / 2) * planes.cr_stride, 1};
}

// Rows that share one chroma row (a lone row has both luma pointers the same).
template <typename Planes>
void convert_sampled(const Planes& planes, std::uint32_t first, std::uint32_t second,
                     const ColumnSampling& sampling, std::uint8_t* out_first,
                     std::uint8_t* out_second) {
    const std::uint8_t* luma[2] = {planes.luma + first * planes.luma_stride,
                                   planes.luma + second * planes.luma_stride};
    const ChromaRow chroma = chroma_row(planes, first);
    const std::size_t count = first == second ? 1 : 2;
    if (sampling.unscaled()) {
        const RowPair rows{{luma[0], luma[count - 1]},
                           {out_first, count == 1 ? out_first : out_second},
                           chroma.cb,
                           chroma.cr,
                           chroma.step,
                           (sampling.picture_width() + 1) / 2};
        convert_rows(rows, sampling.picture_width());
        return;
    }
    std::uint8_t* out[2] = {out_first, out_second};
    const auto columns = sampling.columns();
    std::size_t done = 0;
#if defined(__x86_64__)
    const SampledRows rows{{luma[0], luma[1]}, {out[0], out[1]}, chroma.cb,
                           chroma.cr,          chroma.step,      count};
    if (kernels() == VectorKernels::Avx512 && !sampling.wide_blocks().empty()) {
        convert_sampled_avx512(rows, sampling);
        return;
    }
    if (kernels() >= VectorKernels::Avx2) {
        convert_sampled_vector(rows, sampling);
        done = sampling.blocks().size() * 16;
    }
#endif
    for (std::size_t r = 0; r < count; ++r) {
        for (std::size_t k = done; k < columns.size(); ++k) {
            const std::size_t c = std::size_t{columns[k] / 2} * chroma.step;
            store_pixel(out[r] + k * kPixelBytes, luma[r][columns[k]], chroma.cb[c], chroma.cr[c]);
        }
    }
}

template <typename Planes>
void convert_sampled_pair(const Planes& planes, std::uint32_t first, std::uint32_t second,
                          const ColumnSampling& sampling, std::uint8_t* out_first,
                          std::uint8_t* out_second) {
    if (first / 2 != second / 2 || first == second) {
        convert_sampled(planes, first, first, sampling, out_first, out_first);
        convert_sampled(planes, second, second, sampling, out_second, out_second);
        return;
    }
    convert_sampled(planes, first, second, sampling, out_first, out_second);
}

}  // namespace

VectorKernels available_vector_kernels() {
#if defined(__x86_64__)
    if (has_avx512()) {
        return VectorKernels::Avx512;
    }
    if (__builtin_cpu_supports("avx2")) {
        return VectorKernels::Avx2;
    }
#endif
    return VectorKernels::Scalar;
}

void limit_vector_kernels(VectorKernels widest) {
    chosen_kernels().store(std::min(widest, available_vector_kernels()), std::memory_order_relaxed);
}

void convert_sampled_row(const Nv12Planes& planes, std::uint32_t row,
                         const ColumnSampling& sampling, std::uint8_t* out) {
    convert_sampled(planes, row, row, sampling, out, out);
}

void convert_sampled_rows(const Nv12Planes& planes, std::uint32_t first, std::uint32_t second,
                          const ColumnSampling& sampling, std::uint8_t* out_first,
                          std::uint8_t* out_second) {
    convert_sampled_pair(planes, first, second, sampling, out_first, out_second);
}

void convert_sampled_row(const I420Planes& planes, std::uint32_t row,
                         const ColumnSampling& sampling, std::uint8_t* out) {
    convert_sampled(planes, row, row, sampling, out, out);
}

void convert_sampled_rows(const I420Planes& planes, std::uint32_t first, std::uint32_t second,
                          const ColumnSampling& sampling, std::uint8_t* out_first,
                          std::uint8_t* out_second) {
    convert_sampled_pair(planes, first, second, sampling, out_first, out_second);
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
