#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "codec/bytes.hpp"
#include "codec/column_sampling.hpp"

namespace kestrum::codec {

// Converts a tightly packed NV12 picture (luma plane of width * height bytes, then height / 2
// rows of width bytes of interleaved Cb, Cr) to BGRA with the fixed-point BT.601 studio-swing
// equations; alpha is 255. Bytes past the two planes are ignored.
//
// Refuses a zero width or height and input shorter than n + n / 2 bytes (n = width * height).
// A pixel whose own chroma pair lies outside the packed planes (last column of an odd width,
// last row of an odd height) repeats the nearest complete pair; pictures with no complete
// pair at all (width or height 1) are refused.
std::optional<std::vector<std::uint8_t>> nv12_to_bgra(ByteView nv12, std::uint32_t width,
                                                      std::uint32_t height);

// The same into `out`, which must hold exactly width * height * 4 bytes; false when the
// conversion refuses (and `out` is then left as it was).
bool nv12_to_bgra(ByteView nv12, std::uint32_t width, std::uint32_t height,
                  std::span<std::uint8_t> out);

// Strided forms for decoders that hand out planes with padding. Each pixel (x, y) takes its
// chroma from sample x / 2 of chroma row y / 2, so the chroma planes must hold
// ceil(height / 2) rows of ceil(width / 2) samples. `out` holds width * height * 4 bytes.
struct Nv12Planes {
    const std::uint8_t* luma;
    std::size_t luma_stride;
    const std::uint8_t* chroma;  // Cb, Cr interleaved
    std::size_t chroma_stride;
};

struct I420Planes {
    const std::uint8_t* luma;
    std::size_t luma_stride;
    const std::uint8_t* cb;
    std::size_t cb_stride;
    const std::uint8_t* cr;
    std::size_t cr_stride;
};

void convert_to_bgra(const Nv12Planes& planes, std::uint32_t width, std::uint32_t height,
                     std::uint8_t* out);
void convert_to_bgra(const I420Planes& planes, std::uint32_t width, std::uint32_t height,
                     std::uint8_t* out);

// One output row of a picture scaled nearest-neighbour: BGRA pixel k of `out` is picture
// pixel (sampling.columns()[k], row), converted as convert_to_bgra converts it. The planes
// hold at least row + 1 luma rows of sampling.picture_width() bytes and row / 2 + 1 chroma
// rows of ceil(picture_width / 2) pairs.
void convert_sampled_row(const Nv12Planes& planes, std::uint32_t row,
                         const ColumnSampling& sampling, std::uint8_t* out);

// Two rows at once: the same as convert_sampled_row for `first` into out_first and for
// `second` into out_second, with the chroma converted once when the rows share a chroma row
// (first / 2 == second / 2), as most neighbouring rows of a picture shown at nearly its
// own size do.
void convert_sampled_rows(const Nv12Planes& planes, std::uint32_t first, std::uint32_t second,
                          const ColumnSampling& sampling, std::uint8_t* out_first,
                          std::uint8_t* out_second);

// The same from separate chroma planes (each of ceil(picture_width / 2) samples a row).
void convert_sampled_row(const I420Planes& planes, std::uint32_t row,
                         const ColumnSampling& sampling, std::uint8_t* out);
void convert_sampled_rows(const I420Planes& planes, std::uint32_t first, std::uint32_t second,
                          const ColumnSampling& sampling, std::uint8_t* out_first,
                          std::uint8_t* out_second);

// The vector kernels the conversions use: the widest the processor has, unless limited to
// narrower ones, as the tests do to check every path a processor has against the same results.
// AVX-512 stands for its byte, word and byte-permute forms (BW, VL, VBMI).
enum class VectorKernels { Scalar, Avx2, Avx512 };
VectorKernels available_vector_kernels();
void limit_vector_kernels(VectorKernels widest);  // at most the available ones

}  // namespace kestrum::codec
