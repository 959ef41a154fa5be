// The ways a decoded picture's samples are laid out, and a borrowed view of one picture.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "codec/bytes.hpp"
#include "codec/color.hpp"

namespace kestrum::codec {

enum class PixelLayout : std::uint8_t {
    // 4 bytes a pixel: blue, green, red, alpha; rows top to bottom without gaps.
    Bgra,
    // The luma plane (width * height bytes, rows of width bytes), then the chroma plane:
    // (height + 1) / 2 rows of (width + 1) / 2 interleaved Cb, Cr pairs. Kept as the decoder
    // produced it, so that a picture is converted once, at the size it is shown.
    Nv12,
    // Three planes with rows of their own strides, in memory a decoder lends (`planes`, no
    // pixels): luma, then Cb and Cr of (height + 1) / 2 rows of (width + 1) / 2 samples.
    I420,
};

// The bytes a packed picture of this layout and size takes (0 for an empty size; UINT64_MAX when
// the count does not fit in 64 bits). I420 pictures are lent, not packed: 0.
std::uint64_t picture_bytes(PixelLayout layout, std::uint32_t width, std::uint32_t height);

// A picture, rows top to bottom.
struct PictureView {
    ByteView pixels;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    PixelLayout layout = PixelLayout::Bgra;
    I420Planes planes{};  // I420 only

    // The size is not empty and the bytes (or the planes) hold all of it.
    bool complete() const;
    // The planes of an Nv12 picture (complete() must hold).
    Nv12Planes nv12_planes() const;
};

// Copies a decoder's NV12 planes into the packed Nv12 layout of a width x height picture (`out`
// holds picture_bytes(Nv12, width, height) bytes); the chroma plane holds (height + 1) / 2 rows
// of (width + 1) / 2 pairs. Planar (I420) pictures are lent as they are instead.
void pack_nv12(const Nv12Planes& planes, std::uint32_t width, std::uint32_t height,
               std::uint8_t* out);

// The whole picture as BGRA (a copy for Bgra; converted otherwise); nothing for an incomplete
// picture.
std::optional<std::vector<std::uint8_t>> bgra_copy(const PictureView& picture);

}  // namespace kestrum::codec
