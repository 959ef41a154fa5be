// The sampled-row converter in 512-bit vectors: 32 output columns a step, each with its own
// luma byte and chroma pair picked out of byte windows with one permute. The arithmetic is
// color.cpp's 16-bit form of the fixed-point equations (see ChromaTerms there), which is
// exactly the scalar one.

#include "codec/color_kernels.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

namespace kestrum::codec {
namespace {

constexpr std::size_t kPixelBytes = 4;

struct WideTerms {
    __m512i blue_sum;    // 2U - 32656, added to P before the shift
    __m512i blue_whole;  // 2U - 21, added after it
    __m512i red_cut;
    __m512i green_cut;
};

__attribute__((target("avx512bw"))) inline __m512i opaque(__m512i value) {
    asm("" : "+v"(value));
    return value;
}

__attribute__((target("avx512bw"))) inline __m512i k(short value) {
    return opaque(_mm512_set1_epi16(value));
}

// Constants made once per call and kept in registers.
struct WideFactors {
    __m512i y149, red_green_offset, alpha, v409_half, uv25_52, low_byte, high_byte, blue_offset,
        blue_whole_offset, red_cut_base, green_cut_base;
};

__attribute__((target("avx512bw"))) inline WideFactors make_factors() {
    using namespace lane16;
    return WideFactors{
        k(kY149),         k(kRedGreenOffset), k(kAlpha),      k(kV409Half),        k(kUv25And52),
        k(kLowByte),      k(kHighByte),       k(kBlueOffset), k(kBlueWholeOffset), k(kRedCutBase),
        k(kGreenCutBase),
    };
}

// From Cb, Cr pairs, one in each 16-bit lane (Cb in the low byte).
__attribute__((target("avx512bw"))) inline WideTerms chroma_terms(__m512i pairs,
                                                                  const WideFactors& f) {
    const __m512i u = _mm512_and_si512(pairs, f.low_byte);
    const __m512i v_high = _mm512_and_si512(pairs, f.high_byte);
    const __m512i blue_sum = _mm512_add_epi16(_mm512_add_epi16(u, u), f.blue_offset);
    const __m512i green = _mm512_maddubs_epi16(pairs, f.uv25_52);
    return WideTerms{
        blue_sum,
        _mm512_add_epi16(blue_sum, f.blue_whole_offset),
        _mm512_sub_epi16(f.red_cut_base, _mm512_mulhi_epu16(v_high, f.v409_half)),
        _mm512_add_epi16(_mm512_add_epi16(green, green), f.green_cut_base),
    };
}

// 32 pixels from zero-extended luma in wide_lane_column order and the terms of their pairs.
__attribute__((target("avx512bw"))) inline void store_32(__m512i y, const WideTerms& t,
                                                         const WideFactors& f, std::uint8_t* out) {
    const __m512i p = _mm512_mullo_epi16(y, f.y149);
    const __m512i p_red_green = _mm512_add_epi16(p, f.red_green_offset);
    const __m512i b =
        _mm512_add_epi16(_mm512_srai_epi16(_mm512_add_epi16(p, t.blue_sum), 7), t.blue_whole);
    const __m512i g = _mm512_srli_epi16(_mm512_subs_epu16(p_red_green, t.green_cut), 7);
    const __m512i r = _mm512_srli_epi16(_mm512_subs_epu16(p_red_green, t.red_cut), 7);
    const __m512i bg = _mm512_packus_epi16(b, g);
    const __m512i ra = _mm512_packus_epi16(r, f.alpha);
    const __m512i br = _mm512_unpacklo_epi8(bg, ra);
    const __m512i ga = _mm512_unpackhi_epi8(bg, ra);
    _mm512_storeu_si512(out, _mm512_unpacklo_epi8(br, ga));
    _mm512_storeu_si512(out + 64, _mm512_unpackhi_epi8(br, ga));
}

__attribute__((target("avx512bw"))) inline __m512i load(const std::uint8_t* bytes) {
    return _mm512_loadu_si512(bytes);
}

// The bytes of a 128-byte window picked out by `index` (bit 6 chooses the second half).
__attribute__((target("avx512bw,avx512vbmi"))) inline __m512i permute_window(
    const std::uint8_t* window, const std::uint8_t (&index)[64]) {
    return _mm512_permutex2var_epi8(load(window), load(index), load(window + 64));
}

__attribute__((target("avx512bw"))) inline __m512i load_index(const std::uint8_t (&index)[64]) {
    return _mm512_load_si512(index);
}

// Reads the bytes kAhead on into the cache. Without it the loops below outrun the hardware's
// own prefetch when the picture is not in the cache: the unscaled one took a third longer
// than the AVX2 one (1920x1080 I420), the narrow sampled one 15 % longer than with two loads
// a row (1920x1080 I420 to 1856x1044); with it, some 10 and 20 % less.
constexpr std::size_t kAhead = 512;

inline void fetch_ahead(const std::uint8_t* bytes) {
    _mm_prefetch(reinterpret_cast<const char*>(bytes + kAhead), _MM_HINT_T0);
}

// 32 bytes from each of `low` and `high`.
__attribute__((target("avx512bw"))) inline __m512i load_halves(const std::uint8_t* low,
                                                               const std::uint8_t* high) {
    const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(low));
    const __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(high));
    return _mm512_maskz_inserti64x4(0xff, _mm512_castsi256_si512(first), second, 1);
}

// Narrow: every windowed block reads its luma from the first 64 bytes of its window and its
// samples from the first 32 of each plane's (or 64 of the interleaved row's), so one load of
// each suffices.
template <std::size_t Rows, bool Planar, bool Narrow>
__attribute__((target("avx512bw,avx512vbmi"))) void convert_wide(const SampledRows& rows,
                                                                 const ColumnSampling& sampling) {
    const WideFactors factors = make_factors();
    const __mmask64 even_bytes = 0x5555555555555555;
    const std::uint32_t* columns = sampling.columns().data();
    for (const ColumnSampling::WideBlock& block : sampling.wide_blocks()) {
        const std::size_t at = std::size_t{block.first} * kPixelBytes;
        if (Planar ? block.planar_windowed : block.windowed) {
            __m512i pairs;
            if constexpr (Planar && Narrow) {
                // 32 Cb samples, then 32 Cr samples; the index's Cr bytes point past 32.
                pairs = _mm512_maskz_permutexvar_epi8(
                    ~__mmask64{0}, load_index(block.planar_index),
                    load_halves(rows.cb + block.sample_from, rows.cr + block.sample_from));
            } else if constexpr (Planar) {
                pairs = _mm512_permutex2var_epi8(load(rows.cb + block.sample_from),
                                                 load_index(block.planar_index),
                                                 load(rows.cr + block.sample_from));
            } else if constexpr (Narrow) {
                pairs = _mm512_maskz_permutexvar_epi8(~__mmask64{0}, load_index(block.chroma_index),
                                                      load(rows.cb + block.chroma_from));
            } else {
                pairs = permute_window(rows.cb + block.chroma_from, block.chroma_index);
            }
            const WideTerms terms = chroma_terms(pairs, factors);
            if constexpr (Planar) {
                fetch_ahead(rows.cb + block.sample_from);
                fetch_ahead(rows.cr + block.sample_from);
            } else {
                fetch_ahead(rows.cb + block.chroma_from);
            }
            for (std::size_t r = 0; r < Rows; ++r) {
                const std::uint8_t* window = rows.luma[r] + block.luma_from;
                fetch_ahead(window);
                __m512i y;
                if constexpr (Narrow) {
                    y = _mm512_maskz_permutexvar_epi8(even_bytes, load_index(block.luma_index),
                                                      load(window));
                } else {
                    y = _mm512_maskz_permutex2var_epi8(
                        even_bytes, load(window), load_index(block.luma_index), load(window + 64));
                }
                store_32(y, terms, factors, rows.out[r] + at);
            }
            continue;
        }
        // Gathered, in lane order.
        alignas(64) std::uint16_t gathered[32];
        for (std::uint32_t lane = 0; lane < 32; ++lane) {
            const std::uint32_t x = columns[block.first + ColumnSampling::wide_lane_column(lane)];
            const std::size_t c = std::size_t{x / 2} * rows.step;
            gathered[lane] = static_cast<std::uint16_t>(rows.cb[c] | rows.cr[c] << 8);
        }
        const WideTerms terms = chroma_terms(_mm512_load_si512(gathered), factors);
        for (std::size_t r = 0; r < Rows; ++r) {
            for (std::uint32_t lane = 0; lane < 32; ++lane) {
                gathered[lane] =
                    rows.luma[r][columns[block.first + ColumnSampling::wide_lane_column(lane)]];
            }
            store_32(_mm512_load_si512(gathered), terms, factors, rows.out[r] + at);
        }
    }
}

// Lane w of the unscaled kernel shows column wide_lane_column(w) of its 32: the luma byte
// of that column (zero-extended) and its chroma pair, as byte indices into 32 luma bytes,
// 16 Cb, Cr pairs, or 16 Cb samples followed (from 64 on) by 16 Cr samples.
struct UnscaledIndex {
    alignas(64) std::uint8_t luma[64]{};
    alignas(64) std::uint8_t pairs[64]{};
    alignas(64) std::uint8_t planar[64]{};

    constexpr UnscaledIndex() {
        for (std::uint32_t lane = 0; lane < 32; ++lane) {
            const std::uint32_t x = ColumnSampling::wide_lane_column(lane);
            luma[2 * lane] = static_cast<std::uint8_t>(x);
            pairs[2 * lane] = static_cast<std::uint8_t>(x / 2 * 2);
            pairs[2 * lane + 1] = static_cast<std::uint8_t>(x / 2 * 2 + 1);
            planar[2 * lane] = static_cast<std::uint8_t>(x / 2);
            planar[2 * lane + 1] = static_cast<std::uint8_t>(64 + x / 2);
        }
    }
};
constexpr UnscaledIndex kUnscaled;

// The first `count` bytes (fewer than 64; nothing past them is read), the rest zero.
__attribute__((target("avx512bw"))) inline __m512i load_low(const std::uint8_t* bytes,
                                                            unsigned count) {
    return _mm512_maskz_loadu_epi8((std::uint64_t{1} << count) - 1, bytes);
}

template <bool Planar>
__attribute__((target("avx512bw,avx512vbmi"))) void convert_unscaled(const RowPair& rows,
                                                                     std::uint32_t count) {
    const WideFactors factors = make_factors();
    const __mmask64 even_bytes = 0x5555555555555555;
    const __m512i luma_index = opaque(load(kUnscaled.luma));
    const __m512i chroma_index = opaque(load(Planar ? kUnscaled.planar : kUnscaled.pairs));
    const std::size_t row_count = rows.luma[1] != rows.luma[0] ? 2 : 1;
    for (std::uint32_t x = 0; x < count; x += 32) {
        const std::size_t c = x / 2;
        __m512i pairs;
        if constexpr (Planar) {
            pairs = _mm512_permutex2var_epi8(load_low(rows.cb + c, 16), chroma_index,
                                             load_low(rows.cr + c, 16));
        } else {
            pairs = _mm512_maskz_permutexvar_epi8(~__mmask64{0}, chroma_index,
                                                  load_low(rows.cb + 2 * c, 32));
        }
        const WideTerms terms = chroma_terms(pairs, factors);
        fetch_ahead(rows.cb + c * rows.step);
        if constexpr (Planar) {
            fetch_ahead(rows.cr + c);
        }
        for (std::size_t r = 0; r < row_count; ++r) {
            fetch_ahead(rows.luma[r] + x);
            const __m512i y = _mm512_maskz_permutexvar_epi8(even_bytes, luma_index,
                                                            load_low(rows.luma[r] + x, 32));
            store_32(y, terms, factors, rows.out[r] + std::size_t{x} * kPixelBytes);
        }
    }
}

}  // namespace

void convert_avx512(const RowPair& rows, std::uint32_t count) {
    rows.step == 1 ? convert_unscaled<true>(rows, count) : convert_unscaled<false>(rows, count);
}

bool has_avx512() {
    static const bool supported = __builtin_cpu_supports("avx512bw") &&
                                  __builtin_cpu_supports("avx512vl") &&
                                  __builtin_cpu_supports("avx512vbmi");
    return supported;
}

void convert_sampled_avx512(const SampledRows& rows, const ColumnSampling& sampling) {
    const bool planar = rows.step == 1;
    const bool narrow = sampling.narrow_wide_blocks();
    if (rows.count == 2) {
        if (narrow) {
            planar ? convert_wide<2, true, true>(rows, sampling)
                   : convert_wide<2, false, true>(rows, sampling);
        } else {
            planar ? convert_wide<2, true, false>(rows, sampling)
                   : convert_wide<2, false, false>(rows, sampling);
        }
    } else if (narrow) {
        planar ? convert_wide<1, true, true>(rows, sampling)
               : convert_wide<1, false, true>(rows, sampling);
    } else {
        planar ? convert_wide<1, true, false>(rows, sampling)
               : convert_wide<1, false, false>(rows, sampling);
    }
}

}  // namespace kestrum::codec

#endif
