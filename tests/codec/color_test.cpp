#include "codec/color.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "codec/color_reference.hpp"
#include "codec/random_bytes.hpp"
#include "codec/vector_kernels.hpp"

namespace kestrum::codec {
namespace {

using testing::Bgra;
using testing::for_each_vector_kernels;
using testing::random_bytes;
using testing::reference_i420_to_bgra;
using testing::reference_nv12_to_bgra;

// A 2x2 picture of one colour, in the exact number of bytes the check allows.
std::vector<std::uint8_t> uniform_nv12(std::uint8_t y, std::uint8_t u, std::uint8_t v) {
    return {y, y, y, y, u, v};
}

Bgra pixel_at(const std::vector<std::uint8_t>& bgra, std::size_t index) {
    return Bgra{bgra[4 * index], bgra[4 * index + 1], bgra[4 * index + 2], bgra[4 * index + 3]};
}

TEST(Nv12ToBgra, KnownColours) {
    struct Case {
        std::uint8_t y, u, v;
        Bgra expected;
    };
    const Case cases[] = {
        {16, 128, 128, {0, 0, 0, 255}},         // studio black
        {235, 128, 128, {255, 255, 255, 255}},  // studio white: 65390 >> 8 = 255
        {0, 128, 128, {0, 0, 0, 255}},          // negative sums shift and clamp to 0
        {255, 255, 128, {255, 229, 255, 255}},  // blue and red saturate
        {126, 128, 128, {128, 128, 128, 255}},  // mid grey: (32780 + 128) >> 8
        {81, 90, 240, {0, 0, 255, 255}},        // BT.601 red
        {145, 54, 34, {1, 255, 0, 255}},        // BT.601 green
        {41, 240, 110, {255, 0, 0, 255}},       // BT.601 blue
        {16, 0, 255, {0, 0, 203, 255}},         // R = (409 * 127 + 128) >> 8
    };
    for (const Case& c : cases) {
        auto out = nv12_to_bgra(uniform_nv12(c.y, c.u, c.v), 2, 2);
        ASSERT_TRUE(out) << int(c.y) << "," << int(c.u) << "," << int(c.v);
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(pixel_at(*out, i), c.expected)
                << "pixel " << i << " of " << int(c.y) << "," << int(c.u) << "," << int(c.v);
        }
    }
}

TEST(Nv12ToBgra, Refusals) {
    struct Case {
        std::uint32_t width, height;
        std::size_t bytes;
    };
    const Case cases[] = {
        {0, 2, 100},          {2, 0, 100},  // empty picture
        {4, 4, 23},                         // one byte short of 16 + 8
        {3, 3, 12},                         // one byte short of 9 + 4
        {1, 4, 100},                        // no whole chroma pair in a row
        {4, 1, 100},                        // no chroma row
        {65536, 65536, 1000},               // size product far beyond the bytes
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> bytes(c.bytes, 128);
        EXPECT_FALSE(nv12_to_bgra(bytes, c.width, c.height))
            << c.width << "x" << c.height << " from " << c.bytes;
    }
    EXPECT_TRUE(nv12_to_bgra(std::vector<std::uint8_t>(24, 128), 4, 4));
    EXPECT_TRUE(nv12_to_bgra(std::vector<std::uint8_t>(13, 128), 3, 3));
}

TEST(Nv12ToBgra, EachChromaPairCoversOneTwoByTwoBlock) {
    constexpr std::uint32_t kWidth = 8, kHeight = 6;
    constexpr std::size_t n = kWidth * kHeight;
    std::vector<std::uint8_t> nv12(n + n / 2, 128);
    // Distinct Cb per pair, flat luma: every block of four pixels has its own blue.
    for (std::size_t pair = 0; pair < n / 4; ++pair) {
        nv12[n + 2 * pair] = static_cast<std::uint8_t>(60 + 10 * pair);
    }
    auto out = nv12_to_bgra(nv12, kWidth, kHeight);
    ASSERT_TRUE(out);
    std::vector<int> uses(n / 4, 0);
    for (std::uint32_t y = 0; y < kHeight; ++y) {
        for (std::uint32_t x = 0; x < kWidth; ++x) {
            const std::size_t pair = (y / 2) * (kWidth / 2) + x / 2;
            const Bgra expected = testing::reference_pixel(128, nv12[n + 2 * pair], 128);
            EXPECT_EQ(pixel_at(*out, y * kWidth + x), expected) << x << "," << y;
            ++uses[pair];
        }
    }
    for (int count : uses) {
        EXPECT_EQ(count, 4);
    }
}

TEST(Nv12ToBgra, BytesPastThePlanesAreIgnored) {
    std::mt19937 rng(7);
    auto nv12 = random_bytes(6 * 4 + 12, rng);
    auto tight = nv12_to_bgra(std::span(nv12).first(36), 6, 4);
    nv12.resize(nv12.size() + 50, 0xee);
    auto loose = nv12_to_bgra(nv12, 6, 4);
    ASSERT_TRUE(tight && loose);
    EXPECT_EQ(*tight, *loose);
}

// The vectorised converter against the per-pixel one: sizes around the vector widths, odd
// sizes (whose last column and row repeat the nearest pair, read from an input of exactly
// the checked length), and a full-size picture.
TEST(Nv12ToBgra, MatchesPerPixelReference) {
    const std::pair<std::uint32_t, std::uint32_t> sizes[] = {
        {2, 2},   {3, 2},   {2, 3},     {3, 3},     {5, 7},       {15, 2},     {16, 2},  {17, 3},
        {31, 5},  {32, 4},  {33, 9},    {47, 3},    {63, 64},     {64, 63},    {65, 65}, {100, 1},
        {127, 2}, {129, 6}, {320, 240}, {321, 241}, {1920, 1088}, {1366, 768},
    };
    std::mt19937 rng(1234);
    for (auto [width, height] : sizes) {
        const std::size_t n = std::size_t{width} * height;
        const auto nv12 = random_bytes(n + n / 2, rng);
        const auto expected = reference_nv12_to_bgra(nv12, width, height);
        for_each_vector_kernels([&] {
            const auto actual = nv12_to_bgra(nv12, width, height);
            ASSERT_EQ(expected.has_value(), actual.has_value()) << width << "x" << height;
            if (expected) {
                EXPECT_TRUE(*expected == *actual) << width << "x" << height;
            }
        });
    }
}

// Every (Y, U, V) combination once: each 2x2 block holds four luma values over one of the
// 65536 chroma pairs.
TEST(Nv12ToBgra, MatchesReferenceOverAllValues) {
    constexpr std::uint32_t kWidth = 512, kHeight = 512;
    constexpr std::size_t n = kWidth * kHeight;
    std::vector<std::uint8_t> nv12(n + n / 2);
    for (int y_base = 0; y_base < 256; y_base += 4) {
        for (std::uint32_t y = 0; y < kHeight; ++y) {
            for (std::uint32_t x = 0; x < kWidth; ++x) {
                nv12[y * kWidth + x] = static_cast<std::uint8_t>(y_base + (x & 1) + 2 * (y & 1));
            }
        }
        for (std::size_t pair = 0; pair < n / 4; ++pair) {
            nv12[n + 2 * pair] = static_cast<std::uint8_t>(pair & 0xff);
            nv12[n + 2 * pair + 1] = static_cast<std::uint8_t>(pair >> 8);
        }
        const auto expected = reference_nv12_to_bgra(nv12, kWidth, kHeight);
        for_each_vector_kernels([&] {
            const auto actual = nv12_to_bgra(nv12, kWidth, kHeight);
            ASSERT_TRUE(expected && actual);
            ASSERT_TRUE(*expected == *actual) << "luma from " << y_base;

            // The sampled-row converter, each pixel with a chroma pair of its own: enlarged so
            // that every column is shown.
            const Nv12Planes planes{nv12.data(), kWidth, nv12.data() + n, kWidth};
            const ColumnSampling sampling(kWidth, 2 * kWidth);
            std::vector<std::uint8_t> row(std::size_t{2 * kWidth} * 4);
            for (std::uint32_t y = 0; y < kHeight; ++y) {
                convert_sampled_row(planes, y, sampling, row.data());
                for (std::uint32_t k = 0; k < 2 * kWidth; ++k) {
                    const std::size_t at = (y * std::size_t{kWidth} + k / 2) * 4;
                    ASSERT_TRUE(std::equal(row.begin() + k * 4, row.begin() + k * 4 + 4,
                                           expected->begin() + static_cast<std::ptrdiff_t>(at)))
                        << "luma from " << y_base << ", row " << y << ", column " << k;
                }
            }
        });
    }
}

TEST(ConvertToBgra, StridedPlanesMatchReference) {
    const std::pair<std::uint32_t, std::uint32_t> sizes[] = {
        {1, 1}, {2, 2}, {3, 3}, {17, 5}, {33, 34}, {64, 2}, {95, 7}, {1920, 1080},
    };
    std::mt19937 rng(99);
    for (auto [width, height] : sizes) {
        const std::size_t luma_stride = width + 13;
        const std::uint32_t chroma_width = (width + 1) / 2;
        const std::uint32_t chroma_height = (height + 1) / 2;
        const std::size_t cb_stride = chroma_width + 5;
        const std::size_t cr_stride = chroma_width + 9;
        const std::size_t nv12_stride = 2 * chroma_width + 3;
        const auto luma = random_bytes(luma_stride * height, rng);
        const auto cb = random_bytes(cb_stride * chroma_height, rng);
        const auto cr = random_bytes(cr_stride * chroma_height, rng);
        const auto expected = reference_i420_to_bgra(luma.data(), luma_stride, cb.data(), cb_stride,
                                                     cr.data(), cr_stride, width, height);

        for_each_vector_kernels([&] {
            std::vector<std::uint8_t> planar(expected.size());
            convert_to_bgra(
                I420Planes{luma.data(), luma_stride, cb.data(), cb_stride, cr.data(), cr_stride},
                width, height, planar.data());
            EXPECT_TRUE(planar == expected) << "I420 " << width << "x" << height;

            std::vector<std::uint8_t> interleaved(nv12_stride * chroma_height);
            for (std::uint32_t row = 0; row < chroma_height; ++row) {
                for (std::uint32_t c = 0; c < chroma_width; ++c) {
                    interleaved[row * nv12_stride + 2 * c] = cb[row * cb_stride + c];
                    interleaved[row * nv12_stride + 2 * c + 1] = cr[row * cr_stride + c];
                }
            }
            std::vector<std::uint8_t> semi_planar(expected.size());
            convert_to_bgra(Nv12Planes{luma.data(), luma_stride, interleaved.data(), nv12_stride},
                            width, height, semi_planar.data());
            EXPECT_TRUE(semi_planar == expected) << "NV12 " << width << "x" << height;
        });
    }
}

// A sampled row is the converted picture's row read at the sampled columns: scaled down, up,
// unscaled, and widths that end on a lone column. The vector path reads 16 output columns
// from byte windows where they fit (slight and 2:1 reductions, enlargements, windows pulled
// back from the row's end) and gathers them where they do not (reductions past about 2:1,
// pictures narrower than a window). Rows converted in pairs come out as they do one by one,
// and chroma in separate planes (windows of 16 samples a plane) as interleaved chroma does.
// The AVX-512 path takes 32 columns from 128-byte windows (64 samples a plane) in pictures of
// at least 128 columns shown at least 32 wide, the last block overlapping the one before it,
// and gathers past about 4:1 (1366 to 330 has blocks of both kinds); where windows half as
// large take the same blocks (enlargements, 1920 to 1856 with its last window pulled back),
// it reads one vector of each row and plane.
TEST(ConvertSampledRow, MatchesTheConvertedPictureAtTheSampledColumns) {
    struct Case {
        std::uint32_t width, height, out_width;
    };
    const Case cases[] = {
        {1920, 1080, 944}, {1920, 1080, 1920}, {640, 360, 1500}, {33, 7, 17},    {3, 3, 2},
        {95, 6, 95},       {1920, 1080, 1856}, {1366, 4, 683},   {1920, 4, 800}, {1921, 3, 640},
        {15, 4, 40},       {17, 4, 16},        {47, 5, 33},      {100, 2, 99},   {64, 2, 2},
        {1920, 3, 300},    {1920, 3, 492},     {1920, 3, 430},   {128, 4, 32},   {127, 4, 31},
        {129, 3, 33},      {128, 2, 500},      {1366, 3, 330},   {129, 3, 129},  {255, 3, 97},
        {200, 5, 63},
    };
    std::mt19937 rng(7);
    for (const Case& c : cases) {
        const std::size_t luma_stride = c.width + 3;
        const std::size_t chroma_stride = 2 * ((c.width + 1) / 2) + 5;
        const auto luma = random_bytes(luma_stride * c.height, rng);
        const auto chroma = random_bytes(chroma_stride * ((c.height + 1) / 2), rng);
        const Nv12Planes planes{luma.data(), luma_stride, chroma.data(), chroma_stride};
        std::vector<std::uint8_t> whole(std::size_t{c.width} * c.height * 4);
        convert_to_bgra(planes, c.width, c.height, whole.data());

        // The same samples in separate Cb and Cr planes of their own strides.
        const std::size_t samples = (c.width + 1) / 2;
        const std::size_t cb_stride = samples + 7;
        const std::size_t cr_stride = samples + 2;
        std::vector<std::uint8_t> cb(cb_stride * ((c.height + 1) / 2));
        std::vector<std::uint8_t> cr(cr_stride * ((c.height + 1) / 2));
        for (std::size_t row = 0; row < (c.height + 1) / 2; ++row) {
            for (std::size_t k = 0; k < samples; ++k) {
                cb[row * cb_stride + k] = chroma[row * chroma_stride + 2 * k];
                cr[row * cr_stride + k] = chroma[row * chroma_stride + 2 * k + 1];
            }
        }
        const I420Planes planar{luma.data(), luma_stride, cb.data(),
                                cb_stride,   cr.data(),   cr_stride};

        const ColumnSampling sampling(c.width, c.out_width);
        const auto check = [&](const auto& source, const char* layout) {
            const auto expect_row = [&](const std::vector<std::uint8_t>& row, std::uint32_t y) {
                for (std::uint32_t k = 0; k < c.out_width; ++k) {
                    const std::size_t x = sampling.columns()[k];
                    ASSERT_EQ(pixel_at(row, k), pixel_at(whole, y * std::size_t{c.width} + x))
                        << layout << " " << c.width << "x" << c.height << " to " << c.out_width
                        << ", row " << y << ", column " << k;
                }
            };
            std::vector<std::uint8_t> row(std::size_t{c.out_width} * 4);
            for (const std::uint32_t y : {0u, c.height / 2, c.height - 1}) {
                convert_sampled_row(source, y, sampling, row.data());
                expect_row(row, y);
            }
            // Two rows at once: sharing a chroma row, not sharing one, and one row twice.
            std::vector<std::uint8_t> second_row(row.size());
            const std::pair<std::uint32_t, std::uint32_t> pairs[] = {
                {0, 1}, {c.height - 2, c.height - 1}, {1, 2}, {c.height - 1, c.height - 1}};
            for (const auto& [first, second] : pairs) {
                if (second >= c.height) {
                    continue;
                }
                convert_sampled_rows(source, first, second, sampling, row.data(),
                                     second_row.data());
                expect_row(row, first);
                expect_row(second_row, second);
            }
        };
        for_each_vector_kernels([&] {
            check(planes, "NV12");
            check(planar, "I420");
        });
    }
}

}  // namespace
}  // namespace kestrum::codec
