#pragma once

#include <cstdint>

#include "picture.hpp"

namespace kestrum::tools {

struct Point {
    int x = 0;
    int y = 0;
};

// The synthetic source: colour bars over the upper part, a grey ramp below with a white block
// that moves to and fro along it, and the frame number in large digits in the top-left corner.
// A picture depends only on its frame number, so a test can rebuild what the host sent.
class TestPattern {
  public:
    TestPattern(int width, int height);

    void render(std::uint32_t frame_number, Picture& picture) const;

    // Top-left corner of the moving block in the picture of that frame number.
    Point block_position(std::uint32_t frame_number) const;
    int block_size() const { return block_size_; }

    // Where the synthetic cursor is at that frame number: it travels along a closed curve
    // within the picture.
    Point cursor_position(std::uint32_t frame_number) const;

    int width() const { return width_; }
    int height() const { return height_; }
    int bars_height() const { return bars_height_; }

  private:
    void draw_bars(Picture& picture) const;
    void draw_ramp(Picture& picture) const;
    void draw_block(std::uint32_t frame_number, Picture& picture) const;
    void draw_counter(std::uint32_t frame_number, Picture& picture) const;

    int width_;
    int height_;
    int bars_height_;
    int block_size_;
};

// Colours of the bars, left to right, as limited-range BT.601 Y, U, V.
struct YuvColour {
    std::uint8_t y;
    std::uint8_t u;
    std::uint8_t v;
};
inline constexpr YuvColour kBarColours[8] = {
    {235, 128, 128},  // white
    {210, 16, 146},   // yellow
    {170, 166, 16},   // cyan
    {145, 54, 34},    // green
    {106, 202, 222},  // magenta
    {81, 90, 240},    // red
    {41, 240, 110},   // blue
    {16, 128, 128},   // black
};

}  // namespace kestrum::tools
