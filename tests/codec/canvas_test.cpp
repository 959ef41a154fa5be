#include "codec/canvas.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <random>
#include <string>

#include "codec/random_bytes.hpp"
#include "codec/vector_kernels.hpp"

namespace kestrum::codec {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::random_bytes;

// The fields stand in the order the bytes have in memory, so a pixel is read and written byte by
// byte without swapping. The defaulted comparison includes alpha, so a wrong fourth byte fails a
// test too.
struct Pixel {
    std::uint8_t b, g, r, a;
    bool operator==(const Pixel&) const = default;
};

// Must equal the colour compose_canvas puts where no picture is shown: blue 14, green 17, red 18,
// opaque. The blending numbers further down are worked out from it as well.
constexpr Pixel kBackground{14, 17, 18, 255};

// Lets a failed EXPECT_EQ print the pixel. The casts to int are needed because a stream writes
// std::uint8_t as a character, not as a number.
std::ostream& operator<<(std::ostream& os, const Pixel& p) {
    return os << "(" << int(p.b) << "," << int(p.g) << "," << int(p.r) << "," << int(p.a) << ")";
}

// The rows are taken as packed, four bytes a pixel: in an image 40 wide, pixel (3, 2) starts at
// byte (2 * 40 + 3) * 4 = 332. Nothing is bounds-checked, so callers make sure of the image size
// first.
Pixel pixel_at(const Bytes& image, std::uint32_t width, std::uint32_t x, std::uint32_t y) {
    const std::size_t i = (std::size_t{y} * width + x) * 4;
    return Pixel{image[i], image[i + 1], image[i + 2], image[i + 3]};
}

Bytes filled(std::uint32_t width, std::uint32_t height, Pixel p) {
    // Widening the first factor makes the whole product std::size_t; otherwise it would be
    // computed in 32 bits and could wrap.
    Bytes image(std::size_t{width} * height * 4);
    for (std::size_t i = 0; i < image.size(); i += 4) {
        image[i] = p.b;
        image[i + 1] = p.g;
        image[i + 2] = p.r;
        image[i + 3] = p.a;
    }
    return image;
}

// Every pixel different, so a wrong source pixel shows.
Bytes numbered(std::uint32_t width, std::uint32_t height) {
    // The column goes into the first two bytes and the row into the last two, low byte first:
    // pixel (300, 5) is 44, 1, 5, 0. Pixels stay distinct up to 65536 in each direction. The alpha
    // byte is part of the number, so these pixels are mostly not opaque.
    Bytes image(std::size_t{width} * height * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::size_t i = (std::size_t{y} * width + x) * 4;
            image[i] = static_cast<std::uint8_t>(x);
            image[i + 1] = static_cast<std::uint8_t>(x >> 8);
            image[i + 2] = static_cast<std::uint8_t>(y);
            image[i + 3] = static_cast<std::uint8_t>(y >> 8);
        }
    }
    return image;
}

TEST(FitRect, Table) {
    struct Case {
        std::uint32_t sw, sh, tw, th;
        Rect expected;
    };
    // The tighter side fills the target, the other is scaled and rounded, and the spare space is
    // halved rounding down. For 1280x1024 into 944x565 the height is the limit: 565 * 1280 / 1024
    // = 706.25 gives width 706, and (944 - 706) / 2 = 119 is the left edge. The UINT32_MAX row
    // needs products wider than 32 bits. The zero rows fix that a result side is never below 1, so
    // later divisions by it are defined.
    const Case cases[] = {
        {1920, 1080, 800, 600, {0, 75, 800, 450}},
        {1280, 1024, 944, 565, {119, 0, 706, 565}},
        {1920, 1080, 1920, 1080, {0, 0, 1920, 1080}},  // same size
        {960, 540, 1920, 1080, {0, 0, 1920, 1080}},    // same aspect, upscaled
        {1920, 1080, 1920, 1044, {32, 0, 1856, 1044}},
        {1920, 1080, 944, 565, {0, 17, 944, 531}},
        {100, 10, 100, 13, {0, 1, 100, 10}},  // odd bar pixel goes to the bottom
        {10, 100, 13, 100, {1, 0, 10, 100}},  // and to the right
        {3, 1, 2, 2, {0, 0, 2, 1}},           // 0.667 rounds to 1
        {1, 1, 5, 3, {1, 0, 3, 3}},
        {100000, 1, 50, 50, {0, 24, 50, 1}},  // thin line still one pixel high
        {UINT32_MAX, UINT32_MAX, 2, 2, {0, 0, 2, 2}},
        {0, 1080, 800, 600, {0, 0, 800, 600}},  // unknown source covers the target
        {1920, 0, 800, 600, {0, 0, 800, 600}},
        {1920, 1080, 0, 0, {0, 0, 1, 1}},
        {1920, 1080, 0, 600, {0, 0, 1, 600}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fit_rect(c.sw, c.sh, c.tw, c.th), c.expected)
            << c.sw << "x" << c.sh << " into " << c.tw << "x" << c.th;
    }
}

// The straightforward form of the composition: background, then every picture pixel of the
// fitted rectangle taken from its nearest source pixel.
Bytes reference_canvas(std::uint32_t width, std::uint32_t height, const Bytes& picture,
                       std::uint32_t pw, std::uint32_t ph) {
    // Starting from a full background leaves the bars right without any code for them; the loop
    // only overwrites the fitted rectangle.
    Bytes canvas = filled(width, height, kBackground);
    const Rect r = fit_rect(pw, ph, width, height);
    for (std::uint32_t j = 0; j < r.height; ++j) {
        for (std::uint32_t k = 0; k < r.width; ++k) {
            // The division rounds down, so 48 rows shown in 24 take source row 10 for row 5. As j
            // is below r.height, sy stays below ph and the read stays inside the picture. The
            // product is formed in 64 bits so that it cannot wrap.
            const std::uint64_t sy = std::uint64_t{ph} * j / r.height;
            const std::uint64_t sx = std::uint64_t{pw} * k / r.width;
            const std::size_t from = (sy * pw + sx) * 4;
            const std::size_t to = ((std::size_t{r.y} + j) * width + r.x + k) * 4;
            std::copy_n(picture.begin() + from, 4, canvas.begin() + to);
        }
    }
    return canvas;
}

// Covers unscaled, enlarged and reduced pictures, whole and fractional ratios, odd sizes and bars
// on either side, so that any shortcut for one of these is held to the same result as the plain
// loop.
TEST(ComposeCanvas, ScalesNearestNeighbourLikeThePlainLoop) {
    struct Case {
        std::uint32_t pw, ph, cw, ch;
    };
    const Case cases[] = {
        {64, 48, 64, 48},       {64, 48, 128, 96},        {64, 48, 32, 24},
        {1920, 1080, 944, 565}, {1920, 1080, 1920, 1044}, {1280, 1024, 944, 565},
        {7, 3, 100, 91},        {300, 5, 17, 200},        {2, 2, 2, 2},
        {1, 1, 9, 4},           {33, 17, 32, 16},         {230, 40, 100, 17},
        {17, 4, 16, 4},         {4000, 8, 1939, 4},
    };
    for (const Case& c : cases) {
        const Bytes picture = numbered(c.pw, c.ph);
        const Bytes expected = reference_canvas(c.cw, c.ch, picture, c.pw, c.ph);
        const Bytes actual =
            compose_canvas(c.cw, c.ch, PictureView{picture, c.pw, c.ph}, std::nullopt);
        // Comparing whole vectors checks the canvas size and the bars along with the picture.
        EXPECT_TRUE(actual == expected) << c.pw << "x" << c.ph << " into " << c.cw << "x" << c.ch;
    }
}

// An NV12 or I420 picture, converted only where it is shown, gives the canvas its BGRA
// conversion gives.
TEST(ComposeCanvas, Nv12PictureComposesLikeItsConversion) {
    struct Case {
        std::uint32_t pw, ph, cw, ch;
    };
    const Case cases[] = {
        {64, 48, 64, 48},     {1920, 1080, 944, 565}, {1920, 1080, 1920, 1044},
        {7, 3, 100, 91},      {300, 6, 17, 200},      {34, 18, 32, 16},
        {2, 2, 2, 2},         {1367, 769, 1003, 700}, {333, 211, 1001, 777},
        {321, 241, 321, 241},
    };
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> byte(0, 255);
    for (const Case& c : cases) {
        Bytes nv12(picture_bytes(PixelLayout::Nv12, c.pw, c.ph));
        for (auto& b : nv12) {
            b = static_cast<std::uint8_t>(byte(rng));
        }
        const PictureView picture{nv12, c.pw, c.ph, PixelLayout::Nv12};
        const auto bgra = bgra_copy(picture);
        ASSERT_TRUE(bgra);
        const Bytes expected =
            compose_canvas(c.cw, c.ch, PictureView{*bgra, c.pw, c.ph}, std::nullopt);

        // The same samples as lent planes with padded rows (I420, as libavcodec hands them out).
        const std::size_t samples = (c.pw + 1) / 2;
        const std::size_t chroma_rows = (c.ph + 1) / 2;
        const std::size_t luma_stride = c.pw + 32;
        const std::size_t chroma_stride = samples + 16;
        Bytes luma(luma_stride * c.ph), cb(chroma_stride * chroma_rows), cr(cb.size());
        for (std::size_t y = 0; y < c.ph; ++y) {
            std::copy_n(nv12.begin() + y * c.pw, c.pw, luma.begin() + y * luma_stride);
        }
        const std::size_t chroma_start = std::size_t{c.pw} * c.ph;
        for (std::size_t row = 0; row < chroma_rows; ++row) {
            for (std::size_t k = 0; k < samples; ++k) {
                cb[row * chroma_stride + k] = nv12[chroma_start + row * 2 * samples + 2 * k];
                cr[row * chroma_stride + k] = nv12[chroma_start + row * 2 * samples + 2 * k + 1];
            }
        }
        const PictureView planar{{},
                                 c.pw,
                                 c.ph,
                                 PixelLayout::I420,
                                 I420Planes{luma.data(), luma_stride, cb.data(), chroma_stride,
                                            cr.data(), chroma_stride}};
        testing::for_each_vector_kernels([&] {
            EXPECT_TRUE(compose_canvas(c.cw, c.ch, picture, std::nullopt) == expected)
                << c.pw << "x" << c.ph << " into " << c.cw << "x" << c.ch;
            EXPECT_TRUE(bgra_copy(planar) == bgra) << "I420 " << c.pw << "x" << c.ph;
            EXPECT_TRUE(compose_canvas(c.cw, c.ch, planar, std::nullopt) == expected)
                << "I420 " << c.pw << "x" << c.ph << " into " << c.cw << "x" << c.ch;
        });
    }
}

TEST(ComposeCanvas, BarsAndFill) {
    // With a picture of one colour, scaling cannot change a pixel, so only the placement is
    // tested. A 40x11 picture leaves 9 of the 20 rows over: 4 go above and 5 below.
    const Pixel white{255, 255, 255, 255};
    struct Case {
        std::string name;
        std::uint32_t pw, ph;
        Rect picture_area;
    };
    // Canvas 40 x 20.
    const Case cases[] = {
        {"same aspect fills", 80, 40, {0, 0, 40, 20}},
        {"wider: bars above and below, odd row at the bottom", 40, 11, {0, 4, 40, 11}},
        {"taller: bars left and right, odd column on the right", 10, 20, {15, 0, 10, 20}},
    };
    for (const Case& c : cases) {
        const Bytes picture = filled(c.pw, c.ph, white);
        const Bytes canvas = compose_canvas(40, 20, PictureView{picture, c.pw, c.ph}, std::nullopt);
        // Has to stop the test on a wrong size, since pixel_at would read outside the vector.
        ASSERT_EQ(canvas.size(), 40u * 20 * 4);
        const Rect& a = c.picture_area;
        for (std::uint32_t y = 0; y < 20; ++y) {
            for (std::uint32_t x = 0; x < 40; ++x) {
                const bool inside = x >= a.x && x < a.x + a.width && y >= a.y && y < a.y + a.height;
                ASSERT_EQ(pixel_at(canvas, 40, x, y), inside ? white : kBackground)
                    << c.name << " at " << x << "," << y;
            }
        }
    }
}

TEST(ComposeCanvas, UnusablePictureLeavesBackground) {
    // One byte less than 10x10 needs in each layout: 399 of 400 for BGRA here, 149 of 150 for NV12
    // below. The bytes are 255, so even a partly drawn picture would differ from the background.
    const Bytes short_picture(10 * 10 * 4 - 1, 255);
    const Bytes short_nv12(10 * 10 * 3 / 2 - 1, 255);
    const Bytes empty;
    const PictureView views[] = {
        {short_picture, 10, 10}, {short_nv12, 10, 10, PixelLayout::Nv12}, {empty, 0, 0},
        {short_picture, 0, 10},  {short_picture, UINT32_MAX, UINT32_MAX},  // byte count far beyond
                                                                           // 32 bits
    };
    for (const PictureView& view : views) {
        EXPECT_TRUE(compose_canvas(16, 9, view, std::nullopt) == filled(16, 9, kBackground))
            << view.width << "x" << view.height;
    }
}

TEST(ComposeCanvas, ReusedBufferIsRebuiltWhole) {
    // The buffer starts larger than the 30 * 20 * 4 = 2400 bytes needed and filled with a foreign
    // value. The comparison therefore fails if it is not shrunk or if the bars, rows 0 to 6 and 13
    // to 19 around the 30x6 picture, keep old bytes.
    std::vector<std::uint8_t> canvas(100 * 100 * 4, 0xab);
    const Bytes picture = numbered(50, 10);
    compose_canvas(canvas, 30, 20, PictureView{picture, 50, 10}, std::nullopt);
    EXPECT_TRUE(canvas == reference_canvas(30, 20, picture, 50, 10));
}

// A cursor drawn on a 200 x 100 canvas showing a picture of the background colour, unscaled
// at (0, 0) unless a picture size is given.
struct CursorScene {
    // Picture and bars have the same colour, so whatever differs from the background on the canvas
    // came from the cursor.
    static constexpr std::uint32_t kWidth = 200, kHeight = 100;
    std::uint32_t picture_width = kWidth, picture_height = kHeight;

    // The picture only has to live through the call, because the returned canvas owns its bytes.
    Bytes draw(const CursorOverlay& cursor) const {
        const Bytes picture = filled(picture_width, picture_height, kBackground);
        return compose_canvas(kWidth, kHeight, PictureView{picture, picture_width, picture_height},
                              cursor);
    }
    Pixel at(const Bytes& canvas, std::uint32_t x, std::uint32_t y) const {
        return pixel_at(canvas, kWidth, x, y);
    }
};

// Full alpha makes the cursor replace what is under it, so its pixels can be compared exactly
// without blending. The high byte of the row is lost, which is harmless for the images here, at
// most 32 rows high.
Bytes opaque_numbered(std::uint32_t width, std::uint32_t height) {
    Bytes image = numbered(width, height);
    for (std::size_t i = 3; i < image.size(); i += 4) {
        image[i] = 255;
    }
    return image;
}

TEST(CursorOverlay, Blending) {
    CursorScene scene;
    struct Case {
        std::string name;
        std::uint8_t alpha;
        Pixel expected;
    };
    // Colours are weighted by alpha and its complement and divided by 255 rounding down. At alpha
    // 128 red is (25600 + 2286) / 255 = 109; at 254 it is (50800 + 18) / 255 = 199, one below the
    // cursor's own 200.
    const Case cases[] = {
        {"transparent draws nothing", 0, kBackground},
        {"opaque copies all four bytes", 255, {255, 0, 200, 255}},
        // (128 * 255 + 127 * 14) / 255 = 134, (127 * 17) / 255 = 8, (128 * 200 + 127 * 18) / 255
        {"half blends and makes the pixel opaque", 128, {134, 8, 109, 255}},
        {"nearly opaque", 254, {254, 0, 199, 255}},
    };
    for (const Case& c : cases) {
        const Bytes image = filled(2, 2, Pixel{255, 0, 200, c.alpha});
        // With the hot spot at 0, 0 the 2x2 cursor covers columns and rows 10 and 11. The checks
        // take both ends of its diagonal and the pixel just outside on the right and on the left.
        const Bytes canvas = scene.draw(CursorOverlay{image, 10, 10, 0, 0, 2, 2});
        EXPECT_EQ(scene.at(canvas, 10, 10), c.expected) << c.name;
        EXPECT_EQ(scene.at(canvas, 11, 11), c.expected) << c.name;
        EXPECT_EQ(scene.at(canvas, 12, 10), kBackground) << c.name;
        EXPECT_EQ(scene.at(canvas, 9, 10), kBackground) << c.name;
    }
}

TEST(CursorOverlay, PlacementScalingAndClipping) {
    const Bytes image = opaque_numbered(32, 32);
    auto source = [&](std::uint32_t x, std::uint32_t y) { return pixel_at(image, 32, x, y); };
    struct Case {
        std::string name;
        std::uint32_t picture_width, picture_height;
        CursorOverlay cursor;
        // Signed, because a cursor may begin outside the canvas: pointer (5, 3) with hot spot (20,
        // 20) starts at (-15, -17).
        std::int64_t left, top;     // canvas position of the cursor's top-left pixel
        std::uint32_t drawn_width;  // size the 32 x 32 image is drawn at
    };
    // The top-left corner is the pointer minus the hot spot, scaled like the picture and moved by
    // the picture's rectangle. In the doubled case that is (10 - 2) * 2 = 16 and (5 - 1) * 2 = 8.
    const Case cases[] = {
        {"hot spot on the pointer", 200, 100, {image, 100, 50, 3, 2, 32, 32}, 97, 48, 32},
        {"2:1 downscaled picture halves the cursor",
         400,
         200,
         {image, 100, 50, 0, 0, 32, 32},
         50,
         25,
         16},
        {"upscaled picture doubles it", 100, 50, {image, 10, 5, 2, 1, 32, 32}, 16, 8, 64},
        {"hanging off the right and bottom", 200, 100, {image, 190, 90, 0, 0, 32, 32}, 190, 90, 32},
        {"hanging off the left and top", 200, 100, {image, 5, 3, 20, 20, 32, 32}, -15, -17, 32},
        // 200x60 fits as 200x60 at y 20: the cursor is offset by the picture rectangle.
        {"letterboxed picture", 200, 60, {image, 0, 0, 0, 0, 32, 32}, 0, 20, 32},
    };
    for (const Case& c : cases) {
        CursorScene scene{.picture_width = c.picture_width, .picture_height = c.picture_height};
        const Bytes canvas = scene.draw(c.cursor);
        for (std::int64_t y = 0; y < CursorScene::kHeight; ++y) {
            for (std::int64_t x = 0; x < CursorScene::kWidth; ++x) {
                // Position within the drawn cursor, negative to the left of it. When the cursor
                // starts at -15, canvas column 0 shows its column 15, so clipping must skip pixels
                // rather than shift the image.
                const std::int64_t k = x - c.left;
                const std::int64_t j = y - c.top;
                const bool covered = k >= 0 && j >= 0 && k < c.drawn_width && j < c.drawn_width;
                // Maps back to the 32x32 image, rounding down: drawn at 16, column 5 shows source
                // column 10; drawn at 64, columns 10 and 11 both show column 5. The cast to
                // unsigned is only reached for covered pixels, where k and j are not negative.
                const Pixel expected =
                    covered ? source(static_cast<std::uint32_t>(k * 32 / c.drawn_width),
                                     static_cast<std::uint32_t>(j * 32 / c.drawn_width))
                            : kBackground;
                ASSERT_EQ(
                    scene.at(canvas, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)),
                    expected)
                    << c.name << " at " << x << "," << y;
            }
        }
    }
}

TEST(CursorOverlay, HostileValuesDrawNothingOrClip) {
    const Bytes small = opaque_numbered(4, 4);
    const Bytes long_row = opaque_numbered(4096, 1);
    // Right as the expected canvas for each picture size in the table, also for 1x1 and for no
    // picture, since picture and bars share the background colour.
    const Bytes plain = filled(CursorScene::kWidth, CursorScene::kHeight, kBackground);
    struct Case {
        std::string name;
        std::uint32_t picture_width, picture_height;
        CursorOverlay cursor;
    };
    // The first four rows need more than 32 bits for pointer minus hot spot: INT32_MAX - INT32_MIN
    // is 4294967295. In the wrapping row, 2^31 * 2^31 * 4 is exactly 2^64, which would become 0 in
    // 64 bits and so seem to fit. One row short asks for 80 bytes where the image has 64.
    const Case cases[] = {
        {"far right", 200, 100, {small, INT32_MAX, 0, INT32_MIN, 0, 4, 4}},
        {"far left", 200, 100, {small, INT32_MIN, 0, INT32_MAX, 0, 4, 4}},
        {"far down", 200, 100, {small, 0, INT32_MAX, 0, -1, 4, 4}},
        {"far up on an upscaled picture", 1, 1, {small, 0, INT32_MIN, 0, INT32_MAX, 4, 4}},
        {"size beyond the pixels", 200, 100, {small, 0, 0, 0, 0, UINT32_MAX, UINT32_MAX}},
        {"byte count wrapping 64 bits", 200, 100, {small, 0, 0, 0, 0, 0x80000000u, 0x80000000u}},
        {"one row short", 200, 100, {small, 0, 0, 0, 0, 4, 5}},
        {"zero width", 200, 100, {small, 0, 0, 0, 0, 0, 4}},
        {"no picture", 0, 0, {small, 0, 0, 0, 0, 4, 4}},
    };
    for (const Case& c : cases) {
        CursorScene scene{.picture_width = c.picture_width, .picture_height = c.picture_height};
        EXPECT_TRUE(scene.draw(c.cursor) == plain) << c.name;
    }

    // A 1x1 picture fills 100x100 of the canvas, so this cursor is drawn 409600 pixels wide:
    // only the part on the canvas is visited.
    CursorScene upscaled{.picture_width = 1, .picture_height = 1};
    // The picture lies in columns 50 to 149 and each cursor pixel is drawn 100 wide. Column 199 is
    // 149 pixels into the cursor and shows source pixel 149 / 100 = 1. It also lies in the right
    // bar, so the cursor is cut at the edge of the canvas, not of the picture.
    const Bytes canvas = upscaled.draw(CursorOverlay{long_row, 0, 0, 0, 0, 4096, 1});
    EXPECT_EQ(upscaled.at(canvas, 50, 0), pixel_at(long_row, 4096, 0, 0));
    EXPECT_EQ(upscaled.at(canvas, 199, 99), pixel_at(long_row, 4096, 1, 0));
}

// Composed into rows that lie further apart than their pixels (a mapped texture's rows), every
// row holds what the packed canvas holds and the bytes between rows stay as they were.
TEST(ComposeCanvas, RowsWithGapsHoldThePackedCanvas) {
    struct Case {
        const char* name;
        std::uint32_t pw, ph, cw, ch;
        PixelLayout layout;
        std::size_t gap;  // bytes after each row
        // When false, the picture loses its last byte before it is composed, so the path without a
        // usable picture is tried with row gaps too.
        bool complete = true;
    };
    const Case cases[] = {
        {"unscaled BGRA", 64, 48, 64, 48, PixelLayout::Bgra, 4},
        {"upscaled BGRA, repeated rows", 7, 3, 100, 91, PixelLayout::Bgra, 12},
        {"BGRA scaled down", 1920, 1080, 944, 565, PixelLayout::Bgra, 64},
        {"NV12 scaled down, row pairs", 1920, 1080, 944, 565, PixelLayout::Nv12, 64},
        {"NV12 full width", 1920, 1080, 1920, 1044, PixelLayout::Nv12, 256},
        {"NV12 taller canvas", 300, 6, 17, 200, PixelLayout::Nv12, 4},
        {"incomplete picture", 64, 48, 33, 20, PixelLayout::Bgra, 8, false},
    };
    std::mt19937 rng(11);
    const Bytes cursor_pixels = opaque_numbered(8, 8);
    for (const Case& c : cases) {
        Bytes picture = random_bytes(picture_bytes(c.layout, c.pw, c.ph), rng);
        if (!c.complete) {
            picture.pop_back();
        }
        // Made only after the byte was dropped, so that the view describes the shortened picture.
        const PictureView view{picture, c.pw, c.ph, c.layout};
        // Near the middle and hanging off the bottom right corner.
        for (const CursorOverlay& cursor :
             {CursorOverlay{cursor_pixels, static_cast<std::int32_t>(c.pw / 2),
                            static_cast<std::int32_t>(c.ph / 2), 0, 0, 8, 8},
              CursorOverlay{cursor_pixels, static_cast<std::int32_t>(c.pw - 2),
                            static_cast<std::int32_t>(c.ph - 2), 0, 0, 8, 8}}) {
            const Bytes packed = compose_canvas(c.cw, c.ch, view, cursor);
            const std::size_t row_bytes = std::size_t{c.cw} * 4;
            // For example 100 * 4 + 12 = 412 bytes from one row to the next in the second case.
            const std::size_t stride = row_bytes + c.gap;
            Bytes memory(stride * c.ch, 0xAB);
            compose_canvas(CanvasTarget{memory, c.cw, c.ch, stride}, view, cursor);
            for (std::uint32_t y = 0; y < c.ch; ++y) {
                const auto row = memory.begin() + static_cast<std::ptrdiff_t>(y * stride);
                ASSERT_TRUE(std::equal(row, row + static_cast<std::ptrdiff_t>(row_bytes),
                                       packed.begin() + static_cast<std::ptrdiff_t>(y * row_bytes)))
                    << c.name << ": row " << y;
                // The memory holds a whole stride for the last row as well, so the gap after it
                // can be checked like the others.
                ASSERT_TRUE(std::all_of(row + static_cast<std::ptrdiff_t>(row_bytes),
                                        row + static_cast<std::ptrdiff_t>(stride),
                                        [](std::uint8_t b) { return b == 0xAB; }))
                    << c.name << ": the gap after row " << y;
            }
        }
    }
}

// A target whose rows overlap or run past its memory is left alone.
TEST(ComposeCanvas, TargetThatDoesNotFitIsLeftAlone) {
    const Bytes picture = numbered(8, 8);
    struct Case {
        const char* name;
        std::size_t bytes, stride;
    };
    // Canvas 16x10, so a row has 64 bytes. The first stride is 60, too short although the memory
    // would hold ten full rows. The second case needs 9 * 80 + 64 = 784 bytes and has 783. In the
    // third, nine strides exceed what std::size_t can hold, so the size check must not rely on a
    // plain product.
    const Case cases[] = {
        {"rows overlap", 16 * 10 * 4, 16 * 4 - 4},
        {"last row short by a byte", 20 * 4 * 9 + 16 * 4 - 1, 20 * 4},
        {"stride wrapping the byte count", 16 * 10 * 4, SIZE_MAX / 4},
    };
    for (const Case& c : cases) {
        Bytes memory(c.bytes, 0xAB);
        compose_canvas(CanvasTarget{memory, 16, 10, c.stride}, PictureView{picture, 8, 8},
                       std::nullopt);
        EXPECT_TRUE(std::all_of(memory.begin(), memory.end(), [](std::uint8_t b) {
            return b == 0xAB;
        })) << c.name;
    }
}

// A locked surface's rows: the memory ends with the last row's pixels, not a whole stride.
TEST(ComposeCanvas, StridedTargetEndsWithTheLastRowsPixels) {
    // Four strides of 80 and a last row of 64 bytes, 384 in all. Asking for five whole strides
    // would claim 16 bytes beyond the surface.
    Bytes memory(80 * 4 + 16 * 4, 0xAB);
    const CanvasTarget target = CanvasTarget::strided(memory.data(), 16, 5, 80);
    EXPECT_EQ(target.bytes.size(), memory.size());
    EXPECT_TRUE(target.fits());
    // A row needs 64 bytes, so a stride of 60 would make rows overlap.
    EXPECT_FALSE(CanvasTarget::strided(memory.data(), 16, 5, 60).fits());
    const Bytes picture(8 * 8 * 4, 0x40);
    compose_canvas(target, PictureView{picture, 8, 8}, std::nullopt);
    // Bytes 64 to 79 are the gap after the first row. The last byte of the memory is the alpha of
    // a pixel in the right bar, as the picture is fitted to 5x5 at column 5, so it shows that the
    // final row is written to its end.
    EXPECT_TRUE(std::all_of(memory.begin() + 64, memory.begin() + 80,
                            [](std::uint8_t b) { return b == 0xAB; }));
    EXPECT_NE(memory.back(), 0xAB);
}

}  // namespace
}  // namespace kestrum::codec
