#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kestrum::codec {

// Which picture column each of `out_width` output columns shows when a picture
// `picture_width` columns wide is scaled nearest-neighbour to that width: column k shows
// picture_width * k / out_width.
class ColumnSampling {
  public:
    ColumnSampling(std::uint32_t picture_width, std::uint32_t out_width);

    std::span<const std::uint32_t> columns() const { return columns_; }
    std::uint32_t picture_width() const { return picture_width_; }
    std::uint32_t out_width() const { return static_cast<std::uint32_t>(columns_.size()); }
    // Every output column shows the picture column of the same number.
    bool unscaled() const { return picture_width_ == out_width(); }

    // Output columns 16 * i to 16 * i + 15 for the vector converter. Each half (eight
    // columns, one vector lane) reads its luma bytes and chroma pairs from one or two 16-byte
    // windows of the row, inside the row; the shuffles pick them out (zero-extended luma;
    // Cb, Cr). Separate chroma planes are read through one 16-sample window of each plane a
    // half. A block whose half spans more than its windows is gathered column by column.
    struct Block {
        std::uint32_t luma_from[2][2];  // [half][window]
        std::uint32_t chroma_from[2][2];
        std::uint32_t sample_from[2];      // [half]; separate Cb and Cr planes
        std::uint8_t luma_shuffle[2][32];  // [window]; lane = half
        std::uint8_t chroma_shuffle[2][32];
        std::uint8_t cb_shuffle[32];  // Cb to the low byte of each pixel's lane, Cr to the high
        std::uint8_t cr_shuffle[32];
        bool windowed;         // interleaved chroma
        bool planar_windowed;  // separate chroma planes
    };
    std::span<const Block> blocks() const { return blocks_; }
    // Whether some block needs its second luma or chroma window.
    bool second_luma_window() const { return second_luma_window_; }
    bool second_chroma_window() const { return second_chroma_window_; }

    // Output columns [first, first + 32) for the 512-bit converter; the blocks cover the whole
    // row, the last one overlapping the one before it where the width is not a multiple of 32.
    // Each reads a 128-byte window of the luma row and of the interleaved chroma row, or a
    // 64-sample window of each chroma plane, inside the row, and picks its bytes out with one
    // two-table byte permute into 16-bit lanes: lane w shows output column
    // first + wide_lane_column(w), the order in which the converter's packs store them. A block
    // whose columns span more than its windows is gathered column by column. There are no wide
    // blocks for rows narrower than 32 output or 128 picture columns. Where windows half as
    // large (64 bytes, 32 samples a plane; the Cr samples' indices from 32 on) take the same
    // blocks, as in slight reductions and in enlargements, all blocks have those
    // (narrow_wide_blocks) and the converter reads one vector of each row.
    struct alignas(64) WideBlock {
        std::uint8_t luma_index[64];    // even bytes: luma; odd bytes are zeroed
        std::uint8_t chroma_index[64];  // Cb, Cr of each lane
        std::uint8_t planar_index[64];  // Cb from the Cb window, Cr (64 on) from the Cr window
        std::uint32_t first;
        std::uint32_t luma_from;
        std::uint32_t chroma_from;
        std::uint32_t sample_from;
        bool windowed;         // interleaved chroma
        bool planar_windowed;  // separate chroma planes
    };
    std::span<const WideBlock> wide_blocks() const { return wide_blocks_; }
    // The wide blocks have half-size windows.
    bool narrow_wide_blocks() const { return narrow_wide_blocks_; }
    static constexpr std::uint32_t wide_lane_column(std::uint32_t lane) {
        // The packs leave lanes 8i to 8i + 3 as columns 4i to 4i + 3 of the first 64 bytes
        // stored, lanes 8i + 4 to 8i + 7 as columns 16 + 4i on.
        return lane % 8 < 4 ? lane / 8 * 4 + lane % 8 : 16 + lane / 8 * 4 + lane % 8 - 4;
    }

  private:
    std::uint32_t picture_width_;
    std::vector<std::uint32_t> columns_;
    std::vector<Block> blocks_;
    std::vector<WideBlock> wide_blocks_;
    bool second_luma_window_ = false;
    bool second_chroma_window_ = false;
    bool narrow_wide_blocks_ = false;
};

}  // namespace kestrum::codec
