#include "codec/column_sampling.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace kestrum::codec {

namespace {

constexpr std::uint8_t kZeroByte = 0x80;

// Where one half of a block reads `count` bytes at each of `positions` (ascending) in a row of
// `row_bytes`: one or two 16-byte windows inside the row, or none when two do not cover them.
struct HalfWindows {
    std::uint32_t from[2];
    bool second;
    bool covered;

    // Needs row_bytes of at least 16, or the unsigned subtraction wraps.
    HalfWindows(std::uint32_t low, std::uint32_t high, std::uint32_t row_bytes)
        : from{std::min(low, row_bytes - 16), 0}, second(high >= from[0] + 16), covered(true) {
        // Clamping to the row end can make the windows overlap: with low 20, high 37 and 40 bytes
        // they start at 20 and 24, and position 37 is offset 13 of the second.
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
    std::memset(block.cb_shuffle, kZeroByte, sizeof block.cb_shuffle);
    std::memset(block.cr_shuffle, kZeroByte, sizeof block.cr_shuffle);
    // The zeroed block has both flags false; returning here also keeps HalfWindows from
    // subtracting 16 from a shorter row.
    if (picture_width < 16) {
        return block;  // gathered
    }
    const std::uint32_t samples = (picture_width + 1) / 2;
    const std::uint32_t chroma_bytes = 2 * samples;
    bool luma_covered = true;
    bool chroma_covered = true;
    // Width 30 has 15 samples a plane, too few for a 16-sample read, yet its 30 interleaved bytes
    // can still be windowed.
    bool planes_covered = samples >= 16;
    bool luma_two = false;
    bool chroma_two = false;
    for (std::size_t half = 0; half < 2; ++half) {
        const std::uint32_t low = columns[first + 8 * half];
        const std::uint32_t high = columns[first + 8 * half + 7];
        const HalfWindows luma(low, high, picture_width);
        const HalfWindows chroma(low / 2 * 2, high / 2 * 2 + 1, chroma_bytes);
        const std::uint32_t sample_from = planes_covered ? std::min(low / 2, samples - 16) : 0;
        luma_covered = luma_covered && luma.covered;
        chroma_covered = chroma_covered && chroma.covered;
        planes_covered = planes_covered && high / 2 < sample_from + 16;
        luma_two = luma_two || luma.second;
        chroma_two = chroma_two || chroma.second;
        block.sample_from[half] = sample_from;
        for (std::size_t w = 0; w < 2; ++w) {
            block.luma_from[half][w] = luma.from[w];
            block.chroma_from[half][w] = chroma.from[w];
        }
        for (std::size_t j = 8 * half; j < 8 * half + 8; ++j) {
            const std::uint32_t x = columns[first + j];
            const auto [luma_window, luma_at] = luma.place(x);
            // Only the even byte is set; the odd one keeps kZeroByte, which widens luma to 16
            // bits.
            block.luma_shuffle[luma_window][2 * j] = luma_at;
            const auto [chroma_window, chroma_at] = chroma.place(x / 2 * 2);
            block.chroma_shuffle[chroma_window][2 * j] = chroma_at;
            block.chroma_shuffle[chroma_window][2 * j + 1] =
                static_cast<std::uint8_t>(chroma_at + 1);
            const auto sample_at = static_cast<std::uint8_t>(x / 2 - sample_from);
            block.cb_shuffle[2 * j] = sample_at;
            block.cr_shuffle[2 * j + 1] = sample_at;
        }
    }
    // When a half is not covered, some offsets written above are meaningless, so the tables may be
    // used only under the matching flag.
    block.windowed = luma_covered && chroma_covered;
    block.planar_windowed = luma_covered && planes_covered;
    second_luma = second_luma || ((block.windowed || block.planar_windowed) && luma_two);
    second_chroma = second_chroma || (block.windowed && chroma_two);
    return block;
}

// Lays out the wide block of output columns [first, first + 32) with luma and interleaved
// chroma windows of `window` bytes and sample windows of half as many.
ColumnSampling::WideBlock make_wide_block(std::span<const std::uint32_t> columns,
                                          std::uint32_t first, std::uint32_t picture_width,
                                          std::uint32_t window) {
    ColumnSampling::WideBlock block{};
    block.first = first;
    const std::uint32_t samples = (picture_width + 1) / 2;
    const std::uint32_t sample_window = window / 2;
    const std::uint32_t low = columns[first];
    const std::uint32_t high = columns[first + 31];
    block.luma_from = std::min(low, picture_width - window);
    block.chroma_from = std::min(low / 2 * 2, 2 * samples - window);
    block.sample_from = std::min(low / 2, samples - sample_window);
    const bool luma_covered = high < block.luma_from + window;
    block.windowed = luma_covered && high / 2 * 2 + 1 < block.chroma_from + window;
    block.planar_windowed = luma_covered && high / 2 < block.sample_from + sample_window;
    for (std::uint32_t lane = 0; lane < 32; ++lane) {
        const std::uint32_t x = columns[first + ColumnSampling::wide_lane_column(lane)];
        // Out-of-window columns only occur in gathered blocks, which ignore the indices.
        block.luma_index[2 * lane] = static_cast<std::uint8_t>((x - block.luma_from) % window);
        block.chroma_index[2 * lane] =
            static_cast<std::uint8_t>((x / 2 * 2 - block.chroma_from) % window);
        block.chroma_index[2 * lane + 1] =
            static_cast<std::uint8_t>(block.chroma_index[2 * lane] + 1);
        const auto sample_at =
            static_cast<std::uint8_t>((x / 2 - block.sample_from) % sample_window);
        block.planar_index[2 * lane] = sample_at;
        block.planar_index[2 * lane + 1] = static_cast<std::uint8_t>(sample_window + sample_at);
    }
    return block;
}

std::vector<ColumnSampling::WideBlock> make_wide_blocks(std::span<const std::uint32_t> columns,
                                                        std::uint32_t picture_width,
                                                        std::uint32_t window) {
    const auto out_width = static_cast<std::uint32_t>(columns.size());
    std::vector<ColumnSampling::WideBlock> blocks;
    blocks.reserve((out_width + 31) / 32);
    for (std::uint32_t first = 0; first < out_width; first += 32) {
        blocks.push_back(
            make_wide_block(columns, std::min(first, out_width - 32), picture_width, window));
    }
    return blocks;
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
    if (out_width >= 32 && picture_width >= 128) {
        wide_blocks_ = make_wide_blocks(columns_, picture_width, 128);
        // Half-size windows where they take every block the full-size ones take.
        auto narrow = make_wide_blocks(columns_, picture_width, 64);
        narrow_wide_blocks_ = std::equal(narrow.begin(), narrow.end(), wide_blocks_.begin(),
                                         [](const WideBlock& a, const WideBlock& b) {
                                             return a.windowed == b.windowed &&
                                                    a.planar_windowed == b.planar_windowed;
                                         });
        if (narrow_wide_blocks_) {
            wide_blocks_ = std::move(narrow);
        }
    }
}

}  // namespace kestrum::codec
