#pragma once

// What color.cpp shares with the kernels kept in files of their own.

#include <cstddef>
#include <cstdint>

#include "codec/column_sampling.hpp"

namespace kestrum::codec {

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

// One or two luma rows over one chroma row, sampled at the same columns. Chroma sample c is
// at cb[c * step] and cr[c * step].
struct SampledRows {
    const std::uint8_t* luma[2];
    std::uint8_t* out[2];
    const std::uint8_t* cb;
    const std::uint8_t* cr;
    std::size_t step;   // 2 for interleaved Cb, Cr; 1 for separate planes
    std::size_t count;  // rows: 1 or 2
};

// The constants of the 16-bit form of the fixed-point equations that the AVX2 and AVX-512
// kernels share (color.cpp explains the form; each is one 16-bit lane's value).
namespace lane16 {
inline constexpr short kY149 = 149;
inline constexpr short kRedGreenOffset = 23651;
inline constexpr short kAlpha = 255;
inline constexpr short kV409Half = static_cast<short>(52352);  // (V * 256) * this >> 16 = 409V / 2
inline constexpr short kUv25And52 = 0x3419;  // byte factors 25 (for Cb) and 52 (for Cr) of a pair
inline constexpr short kLowByte = 0x00ff;
inline constexpr short kHighByte = static_cast<short>(0xff00);
inline constexpr short kBlueOffset = -32656;
inline constexpr short kBlueWholeOffset = 32635;
inline constexpr short kRedCutBase = static_cast<short>(52147);
inline constexpr short kGreenCutBase = 6259;
}  // namespace lane16

#if defined(__x86_64__)
// AVX-512 with byte and word lanes, 128- and 256-bit forms, and byte permutes (VBMI).
bool has_avx512();

// All output columns of the rows; needs sampling.wide_blocks().
void convert_sampled_avx512(const SampledRows& rows, const ColumnSampling& sampling);

// Columns [0, count) of the rows at the picture's own size, count a multiple of 32; needs
// count / 2 chroma samples.
void convert_avx512(const RowPair& rows, std::uint32_t count);
#endif

}  // namespace kestrum::codec
