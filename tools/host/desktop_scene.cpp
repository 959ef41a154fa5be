#include "desktop_scene.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numbers>

namespace kestrum::tools {

namespace {

using Box = DesktopScene::Box;

// A small deterministic generator (xorshift64*), so that every run draws the same desktop.
class Random {
  public:
    explicit Random(std::uint64_t seed) : state_(seed | 1) {}
    std::uint32_t next() {
        state_ ^= state_ >> 12;
        state_ ^= state_ << 25;
        state_ ^= state_ >> 27;
        return static_cast<std::uint32_t>((state_ * 0x2545F4914F6CDD1DULL) >> 32);
    }
    int between(int low, int high) {  // low to high inclusive
        return low + static_cast<int>(next() % static_cast<std::uint32_t>(high - low + 1));
    }

  private:
    std::uint64_t state_;
};

int even(int value) {
    return value & ~1;
}

// Keeps a box inside a picture of the given size, on even coordinates.
Box clip(Box box, int width, int height) {
    const int x0 = std::clamp(even(box.x), 0, width);
    const int y0 = std::clamp(even(box.y), 0, height);
    const int x1 = std::clamp(even(box.x + box.width), 0, width);
    const int y1 = std::clamp(even(box.y + box.height), 0, height);
    return {x0, y0, std::max(0, x1 - x0), std::max(0, y1 - y0)};
}

void fill(Picture& picture, Box box, YuvColour colour) {
    box = clip(box, picture.width, picture.height);
    for (int y = box.y; y < box.y + box.height; ++y) {
        std::memset(picture.y.data() + static_cast<std::size_t>(y) * picture.width + box.x,
                    colour.y, static_cast<std::size_t>(box.width));
    }
    const int half = picture.width / 2;
    for (int y = box.y / 2; y < (box.y + box.height) / 2; ++y) {
        const std::size_t row = static_cast<std::size_t>(y) * half + box.x / 2;
        std::memset(picture.u.data() + row, colour.u, static_cast<std::size_t>(box.width / 2));
        std::memset(picture.v.data() + row, colour.v, static_cast<std::size_t>(box.width / 2));
    }
}

// Copies `height` rows of `width` pixels from (sx, sy) of `source` to (dx, dy) of `target`,
// clipped to the target. Coordinates and sizes are even.
void blit(const Picture& source, int sx, int sy, int width, int height, Picture& target, int dx,
          int dy) {
    const Box visible = clip({dx, dy, width, height}, target.width, target.height);
    if (visible.width == 0 || visible.height == 0) {
        return;
    }
    sx += visible.x - dx;
    sy += visible.y - dy;
    for (int row = 0; row < visible.height; ++row) {
        std::memcpy(
            target.y.data() + static_cast<std::size_t>(visible.y + row) * target.width + visible.x,
            source.y.data() + static_cast<std::size_t>(sy + row) * source.width + sx,
            static_cast<std::size_t>(visible.width));
    }
    const int source_half = source.width / 2;
    const int target_half = target.width / 2;
    for (int row = 0; row < visible.height / 2; ++row) {
        const std::size_t to =
            static_cast<std::size_t>(visible.y / 2 + row) * target_half + visible.x / 2;
        const std::size_t from = static_cast<std::size_t>(sy / 2 + row) * source_half + sx / 2;
        std::memcpy(target.u.data() + to, source.u.data() + from,
                    static_cast<std::size_t>(visible.width / 2));
        std::memcpy(target.v.data() + to, source.v.data() + from,
                    static_cast<std::size_t>(visible.width / 2));
    }
}

constexpr YuvColour kPaper{235, 128, 128};
constexpr YuvColour kInk{40, 128, 128};
constexpr YuvColour kTitleBar{78, 150, 118};
constexpr YuvColour kFrame{60, 128, 128};
constexpr YuvColour kGrid{200, 128, 128};

// Glyphs are 6 x 10 pixel patterns in a cell of 8 x 16: not letters, but strokes with the
// density and rhythm of a text in a small font, which is what matters to an encoder.
constexpr int kGlyphWidth = 6;
constexpr int kGlyphHeight = 10;
constexpr int kCellWidth = 8;
constexpr int kCellHeight = 16;
constexpr int kGlyphs = 48;
using Glyph = std::array<std::uint16_t, kGlyphHeight>;  // one bit per pixel, per row

std::array<Glyph, kGlyphs> make_glyphs() {
    Random random(7);
    std::array<Glyph, kGlyphs> glyphs{};
    for (Glyph& glyph : glyphs) {
        const int stem = random.between(0, kGlyphWidth - 1);
        const int bar = random.between(2, kGlyphHeight - 2);
        const int top = random.between(0, 3);
        for (int y = top; y < kGlyphHeight; ++y) {
            std::uint16_t row = static_cast<std::uint16_t>(1u << stem);
            if (y == bar || y == kGlyphHeight - 1) {
                row = static_cast<std::uint16_t>((1u << kGlyphWidth) - 1);
            }
            for (int x = 0; x < kGlyphWidth; ++x) {
                if (random.next() % 100 < 22) {
                    row = static_cast<std::uint16_t>(row | (1u << x));
                }
            }
            glyph[y] = row;
        }
    }
    return glyphs;
}

// Lines of words in `ink` on the picture's paper, starting at (x, y) within `box`.
void write_text(Picture& picture, Box box, Random& random, YuvColour ink) {
    static const std::array<Glyph, kGlyphs> glyphs = make_glyphs();
    const int columns = box.width / kCellWidth;
    for (int line_y = box.y; line_y + kCellHeight <= box.y + box.height; line_y += kCellHeight) {
        if (random.next() % 9 == 0) {
            continue;  // a blank line between paragraphs
        }
        const int indent = random.between(0, 3) * 2;
        const int length = random.between(columns / 3, std::max(columns / 3, columns - 2));
        int column = indent;
        while (column < length) {
            const int word = random.between(2, 9);
            for (int c = 0; c < word && column < length; ++c, ++column) {
                const Glyph& glyph = glyphs[random.next() % kGlyphs];
                const int gx = box.x + column * kCellWidth + 1;
                const int gy = line_y + 3;
                for (int y = 0; y < kGlyphHeight; ++y) {
                    std::uint8_t* row =
                        picture.y.data() + static_cast<std::size_t>(gy + y) * picture.width + gx;
                    for (int x = 0; x < kGlyphWidth; ++x) {
                        if (glyph[y] & (1u << x)) {
                            row[x] = ink.y;
                        }
                    }
                }
            }
            ++column;  // the space between words
        }
    }
}

// A plain window: frame, title bar and paper inside; returns the paper's box.
Box draw_window(Picture& picture, Box box) {
    const int title = std::max(4, even(std::min(26, box.height / 6)));
    fill(picture, box, kFrame);
    fill(picture, {box.x + 2, box.y + 2, box.width - 4, title}, kTitleBar);
    const Box paper{box.x + 2, box.y + 2 + title, box.width - 4, box.height - 4 - title};
    fill(picture, paper, kPaper);
    return clip(paper, picture.width, picture.height);
}

std::array<std::int8_t, 256> make_wave() {
    std::array<std::int8_t, 256> wave{};
    for (int i = 0; i < 256; ++i) {
        wave[i] = static_cast<std::int8_t>(std::lround(std::sin(i * std::numbers::pi / 128) * 60));
    }
    return wave;
}

}  // namespace

DesktopScene::DesktopScene(int width, int height, int fps)
    : width_(width), height_(height), fps_(std::max(1, fps)), wallpaper_(width, height) {
    // Wallpaper: a soft vertical gradient from blue to teal.
    for (int y = 0; y < height_; ++y) {
        std::memset(wallpaper_.y.data() + static_cast<std::size_t>(y) * width_,
                    60 + 50 * y / std::max(1, height_), static_cast<std::size_t>(width_));
    }
    for (int y = 0; y < height_ / 2; ++y) {
        const std::size_t row = static_cast<std::size_t>(y) * (width_ / 2);
        std::memset(wallpaper_.u.data() + row, 160 - 30 * y / std::max(1, height_ / 2),
                    static_cast<std::size_t>(width_ / 2));
        std::memset(wallpaper_.v.data() + row, 110, static_cast<std::size_t>(width_ / 2));
    }

    // The editor sits on the left, the video player on the right; both are drawn into the
    // wallpaper once, and only their contents change from picture to picture.
    const Box editor =
        clip({width_ * 3 / 100, height_ * 5 / 100, width_ * 56 / 100, height_ * 88 / 100}, width_,
             height_);
    const Box paper = draw_window(wallpaper_, editor);
    editor_ = clip({paper.x + 8, paper.y + 4, paper.width - 16, paper.height - 8}, width_, height_);
    const Box player =
        clip({width_ * 62 / 100, height_ * 8 / 100, width_ * 35 / 100, height_ * 40 / 100}, width_,
             height_);
    const Box screen = draw_window(wallpaper_, player);
    video_ = clip({screen.x, screen.y, screen.width, screen.height}, width_, height_);
    fill(wallpaper_, video_, {16, 128, 128});

    Random random(2026);
    page_ = Picture(std::max(2, editor_.width), std::max(2, editor_.height * 2));
    fill(page_, {0, 0, page_.width, page_.height}, kPaper);
    write_text(page_, {0, 0, page_.width, page_.height}, random, kInk);

    // The gliding window: a small table of figures with a bar chart beside it.
    const int window_width = std::max(2, even(width_ * 30 / 100));
    const int window_height = std::max(2, even(height_ * 32 / 100));
    window_ = Picture(window_width, window_height);
    const Box sheet = draw_window(window_, {0, 0, window_width, window_height});
    for (int x = sheet.x; x < sheet.x + sheet.width / 2; x += 64) {
        fill(window_, {x, sheet.y, 2, sheet.height}, kGrid);
    }
    for (int y = sheet.y; y < sheet.y + sheet.height; y += kCellHeight + 2) {
        fill(window_, {sheet.x, y, sheet.width / 2, 2}, kGrid);
    }
    write_text(window_, {sheet.x + 2, sheet.y + 2, sheet.width / 2 - 4, sheet.height - 4}, random,
               kInk);
    const YuvColour bars[] = {{81, 90, 240}, {145, 54, 34}, {41, 240, 110}, {210, 16, 146}};
    const int chart_x = sheet.x + sheet.width / 2 + 8;
    const int chart_width = sheet.width / 2 - 16;
    for (int i = 0; i < 8; ++i) {
        const int bar_height = sheet.height * random.between(20, 90) / 100;
        const int bar_width = std::max(2, chart_width / 8 - 4);
        fill(window_,
             {chart_x + i * (chart_width / 8), sheet.y + sheet.height - bar_height - 4, bar_width,
              bar_height},
             bars[i % 4]);
    }
}

DesktopScene::Box DesktopScene::moving_window(std::uint32_t frame_number) const {
    // Round the screen along a Lissajous figure once every 16 seconds.
    const double t = 2.0 * std::numbers::pi * frame_number / (16.0 * fps_);
    const int travel_x = std::max(0, width_ - window_.width);
    const int travel_y = std::max(0, height_ - window_.height);
    const int x = static_cast<int>((0.5 + 0.5 * std::sin(t)) * travel_x);
    const int y = static_cast<int>((0.5 + 0.5 * std::sin(2.0 * t + 1.0)) * travel_y);
    return {even(x), even(y), window_.width, window_.height};
}

Point DesktopScene::cursor_position(std::uint32_t frame_number) const {
    const double t = 2.0 * std::numbers::pi * frame_number / (10.0 * fps_);
    return {editor_.x + static_cast<int>((0.5 + 0.4 * std::sin(3.0 * t)) * editor_.width),
            editor_.y + static_cast<int>((0.5 + 0.4 * std::sin(2.0 * t)) * editor_.height)};
}

void DesktopScene::render(std::uint32_t frame_number, Picture& picture) const {
    if (picture.width != width_ || picture.height != height_) {
        picture = Picture(width_, height_);
    }
    picture.y = wallpaper_.y;
    picture.u = wallpaper_.u;
    picture.v = wallpaper_.v;
    draw_editor(frame_number, picture);
    draw_video(frame_number, picture);
    const Box glider = moving_window(frame_number);
    blit(window_, 0, 0, window_.width, window_.height, picture, glider.x, glider.y);
}

void DesktopScene::draw_editor(std::uint32_t frame_number, Picture& picture) const {
    if (editor_.width == 0 || editor_.height == 0) {
        return;
    }
    // Scrolls at 120 pixels a second through a page twice the area's height, then wraps.
    const int scroll = even(static_cast<int>(std::uint64_t{frame_number} * 120 / fps_ %
                                             static_cast<std::uint64_t>(editor_.height)));
    blit(page_, 0, scroll, editor_.width, editor_.height, picture, editor_.x, editor_.y);
}

void DesktopScene::draw_video(std::uint32_t frame_number, Picture& picture) const {
    static const std::array<std::int8_t, 256> wave = make_wave();
    if (video_.width == 0 || video_.height == 0) {
        return;
    }
    // Two slow interfering waves drifting in opposite directions, with fresh grain on every
    // picture: smooth motion with the fine detail of camera footage.
    const auto t = static_cast<std::uint32_t>(std::uint64_t{frame_number} * 256 / fps_);
    Random grain(0x9E3779B97F4A7C15ULL ^ frame_number);
    for (int y = 0; y < video_.height; ++y) {
        std::uint8_t* row =
            picture.y.data() + static_cast<std::size_t>(video_.y + y) * width_ + video_.x;
        const int vertical = wave[(y * 3 / 2 + t * 2) & 255];
        std::uint32_t noise = grain.next();
        for (int x = 0; x < video_.width; ++x) {
            if ((x & 7) == 0) {
                noise = grain.next();
            }
            const int horizontal = wave[(x + t * 3) & 255];
            const int diagonal = wave[((x + y) / 2 - t) & 255] / 2;
            const int value = 126 + horizontal + vertical / 2 + diagonal +
                              static_cast<int>((noise >> ((x & 7) * 4)) & 15) - 8;
            row[x] = static_cast<std::uint8_t>(std::clamp(value, 16, 235));
        }
    }
    const int half = width_ / 2;
    for (int y = 0; y < video_.height / 2; ++y) {
        const std::size_t row = static_cast<std::size_t>(video_.y / 2 + y) * half + video_.x / 2;
        for (int x = 0; x < video_.width / 2; ++x) {
            picture.u[row + x] = static_cast<std::uint8_t>(128 + wave[(x * 2 + t) & 255] / 2);
            picture.v[row + x] = static_cast<std::uint8_t>(128 + wave[(y * 2 + t * 2) & 255] / 2);
        }
    }
}

}  // namespace kestrum::tools
