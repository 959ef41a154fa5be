/*
 * Paints a numbered test frame into a planar YUV picture whose chroma planes have half the width
 * and height of the luma plane. Rendering lays down colour bars and a grey ramp, which together
 * repaint the whole picture, then a moving block and the frame number on top. Drawing goes through
 * fill_rect, except for the ramp's luma, which is copied row by row. Positions depend only on the
 * picture size and the frame number, so the same number gives the same picture and frames can be
 * rendered in any order.
 */
#include "test_pattern.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace kestrum::tools {

namespace {

// Seven-segment digits; bit i lights segment i in the order a (top), b (top right),
// c (bottom right), d (bottom), e (bottom left), f (top left), g (middle).
constexpr std::uint8_t kSegments[10] = {0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F};

// Clamping lets callers pass rectangles that hang over an edge; one that lies wholly outside, or
// is reversed, fills nothing.
void fill_luma(Picture& picture, int x0, int y0, int x1, int y1, std::uint8_t value) {
    x0 = std::clamp(x0, 0, picture.width);
    x1 = std::clamp(x1, 0, picture.width);
    y0 = std::clamp(y0, 0, picture.height);
    y1 = std::clamp(y1, 0, picture.height);
    for (int y = y0; y < y1; ++y) {
        std::fill_n(picture.y.begin() + static_cast<std::ptrdiff_t>(y) * picture.width + x0,
                    std::max(0, x1 - x0), value);
    }
}

// Fills a rectangle given in luma pixels, rounded out to whole chroma samples.
void fill_rect(Picture& picture, int x0, int y0, int x1, int y1, YuvColour colour) {
    // Clearing the low bit rounds down for negative values too. A span of 3 to 6 becomes 2 to 6 in
    // luma and 1 to 3 in chroma, so both planes cover the same area. Callers must keep x0 <= x1,
    // since the chroma fill takes an iterator range.
    x0 &= ~1;
    y0 &= ~1;
    x1 = (x1 + 1) & ~1;
    y1 = (y1 + 1) & ~1;
    fill_luma(picture, x0, y0, x1, y1, colour.y);
    const int chroma_width = picture.width / 2;
    const int cx0 = std::clamp(x0 / 2, 0, chroma_width);
    const int cx1 = std::clamp(x1 / 2, 0, chroma_width);
    const int cy0 = std::clamp(y0 / 2, 0, picture.height / 2);
    const int cy1 = std::clamp(y1 / 2, 0, picture.height / 2);
    for (int y = cy0; y < cy1; ++y) {
        const auto row = static_cast<std::ptrdiff_t>(y) * chroma_width;
        std::fill(picture.u.begin() + row + cx0, picture.u.begin() + row + cx1, colour.u);
        std::fill(picture.v.begin() + row + cx0, picture.v.begin() + row + cx1, colour.v);
    }
}

// Video-range extremes: luma runs from 16 to 235, and 128 in both chroma planes means no colour.
constexpr YuvColour kWhite{235, 128, 128};
constexpr YuvColour kBlack{16, 128, 128};

}  // namespace

// Both sizes are made even so that edges fall on whole chroma samples: a height of 1080 gives bars
// of 648 rows and a block of 134, from 135.
TestPattern::TestPattern(int width, int height)
    : width_(width),
      height_(height),
      bars_height_((height * 3 / 5) & ~1),
      block_size_(std::max(2, (height / 8) & ~1)) {}

void TestPattern::render(std::uint32_t frame_number, Picture& picture) const {
    if (picture.width != width_ || picture.height != height_) {
        picture = Picture(width_, height_);
    }
    // The order matters: the bars and ramp erase what a reused picture held from its last frame,
    // and the counter comes last so that nothing covers it.
    draw_bars(picture);
    draw_ramp(picture);
    draw_block(frame_number, picture);
    draw_counter(frame_number, picture);
}

Point TestPattern::block_position(std::uint32_t frame_number) const {
    // To and fro along the ramp, 8 pixels per frame.
    const int travel = std::max(1, width_ - block_size_);
    // Widened before multiplying, as frame_number * 8 would wrap in 32 bits. With width 1280 and
    // block 90, travel is 1190 and the cycle 2380: frame 200 gives step 1600, past the turn, so x
    // is 2380 - 1600 = 780.
    const auto step = static_cast<std::int64_t>(frame_number) * 8 % (2 * travel);
    const int x = static_cast<int>(step < travel ? step : 2 * travel - step);
    const int ramp_height = height_ - bars_height_;
    // An even corner keeps fill_rect from widening the block.
    return {x & ~1, (bars_height_ + (ramp_height - block_size_) / 2) & ~1};
}

Point TestPattern::cursor_position(std::uint32_t frame_number) const {
    // A Lissajous figure that comes round every 20 s at 30 frames per second.
    const double t = 2.0 * std::numbers::pi * static_cast<double>(frame_number % 600) / 600.0;
    // Whole multiples of t make frame 600 join frame 0 without a jump, and the 0.4 swing keeps the
    // point between 10% and 90% of each side. At 1280x720, frame 50 gives (1152, 609).
    const double x = (0.5 + 0.4 * std::sin(3.0 * t)) * width_;
    const double y = (0.5 + 0.4 * std::sin(2.0 * t)) * height_;
    return {static_cast<int>(x), static_cast<int>(y)};
}

void TestPattern::draw_bars(Picture& picture) const {
    for (int bar = 0; bar < 8; ++bar) {
        // Multiplying before dividing makes neighbours share an edge and the last bar end at the
        // full width. Where an edge is odd, the later bar overpaints the column its neighbour was
        // rounded out into.
        fill_rect(picture, width_ * bar / 8, 0, width_ * (bar + 1) / 8, bars_height_,
                  kBarColours[bar]);
    }
}

void TestPattern::draw_ramp(Picture& picture) const {
    // Sets the neutral chroma for the whole ramp; the luma written here is replaced below.
    fill_rect(picture, 0, bars_height_, width_, height_, YuvColour{16, 128, 128});
    std::vector<std::uint8_t> ramp(static_cast<std::size_t>(width_));
    for (int x = 0; x < width_; ++x) {
        // Reaches exactly 235 in the last column; the max avoids dividing by zero when the width
        // is 1.
        ramp[x] = static_cast<std::uint8_t>(16 + 219 * x / std::max(1, width_ - 1));
    }
    for (int y = bars_height_; y < height_; ++y) {
        std::copy(ramp.begin(), ramp.end(),
                  picture.y.begin() + static_cast<std::ptrdiff_t>(y) * width_);
    }
}

void TestPattern::draw_block(std::uint32_t frame_number, Picture& picture) const {
    const Point at = block_position(frame_number);
    fill_rect(picture, at.x, at.y, at.x + block_size_, at.y + block_size_, kWhite);
}

void TestPattern::draw_counter(std::uint32_t frame_number, Picture& picture) const {
    const std::string digits = std::to_string(frame_number);
    const int digit_height = std::max(10, height_ / 10);
    const int digit_width = digit_height / 2;
    const int stroke = std::max(2, digit_height / 8);
    const int gap = stroke * 2;
    const int margin = stroke * 2;
    // Each digit brings a gap, less the one after the last. At height 720 three digits take 18 * 2
    // + 3 * (36 + 18) - 18 = 180 pixels.
    const int panel_width =
        margin * 2 + static_cast<int>(digits.size()) * (digit_width + gap) - gap;
    fill_rect(picture, 0, 0, panel_width, digit_height + margin * 2, kBlack);

    for (std::size_t i = 0; i < digits.size(); ++i) {
        const std::uint8_t lit = kSegments[digits[i] - '0'];
        const int x = margin + static_cast<int>(i) * (digit_width + gap);
        const int y = margin;
        const int mid = y + (digit_height - stroke) / 2;
        const int half = digit_height / 2;
        struct Segment {
            int x0, y0, x1, y1;
        };
        // The order must match the bits of kSegments: digit 1 is 0x06, bits 1 and 2, which lights
        // b and c.
        const Segment segments[7] = {
            {x, y, x + digit_width, y + stroke},                                      // a
            {x + digit_width - stroke, y, x + digit_width, y + half},                 // b
            {x + digit_width - stroke, y + half, x + digit_width, y + digit_height},  // c
            {x, y + digit_height - stroke, x + digit_width, y + digit_height},        // d
            {x, y + half, x + stroke, y + digit_height},                              // e
            {x, y, x + stroke, y + half},                                             // f
            {x, mid, x + digit_width, mid + stroke},                                  // g
        };
        for (int s = 0; s < 7; ++s) {
            if (lit & (1 << s)) {
                const Segment& seg = segments[s];
                fill_rect(picture, seg.x0, seg.y0, seg.x1, seg.y1, kWhite);
            }
        }
    }
}

}  // namespace kestrum::tools
