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

  private:
    std::uint32_t picture_width_;
    std::vector<std::uint32_t> columns_;
    std::vector<Block> blocks_;
    bool second_luma_window_ = false;
    bool second_chroma_window_ = false;
};

}  // namespace kestrum::codec
