/*
 * Checks the byte counts of the pixel layouts and the conversions between planar I420, NV12 and
 * BGRA. Conversions are judged by two routes: the same random planes go straight to BGRA and also
 * through a packed picture built here, and both results must match byte for byte. Pictures with
 * too few bytes, or with no area, must yield no value.
 */
#include "codec/picture.hpp"

#include <gtest/gtest.h>

#include <random>

#include "codec/random_bytes.hpp"

namespace kestrum::codec {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::random_bytes;

TEST(PictureBytes, Table) {
    struct Case {
        PixelLayout layout;
        std::uint32_t width, height;
        std::uint64_t bytes;
    };
    // Plain 64-bit arithmetic would not do for the largest sizes: 2^31 * 2^31 * 4 is 2^64, which
    // wraps to 0, and a needed size of 0 would be met by an empty buffer.
    const Case cases[] = {
        {PixelLayout::Bgra, 1920, 1080, 1920ull * 1080 * 4},
        {PixelLayout::Nv12, 1920, 1080, 1920ull * 1080 * 3 / 2},
        {PixelLayout::Nv12, 3, 3, 9 + 4 * 2},  // two chroma rows of two pairs
        {PixelLayout::Nv12, 0, 4, 0},
        // Sizes a hostile stream may name: saturated, so no buffer is ever taken as complete.
        {PixelLayout::Nv12, UINT32_MAX, UINT32_MAX, UINT64_MAX},
        {PixelLayout::Bgra, UINT32_MAX, UINT32_MAX, UINT64_MAX},
        {PixelLayout::Bgra, 1u << 31, 1u << 31, UINT64_MAX},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(picture_bytes(c.layout, c.width, c.height), c.bytes)
            << c.width << "x" << c.height;
    }
}

// The packed layout built from padded planar planes, row by row: luma copied, chroma
// interleaved.
Bytes packed_from(const I420Planes& planes, std::uint32_t width, std::uint32_t height) {
    Bytes packed(picture_bytes(PixelLayout::Nv12, width, height));
    for (std::uint32_t y = 0; y < height; ++y) {
        std::copy_n(planes.luma + y * planes.luma_stride, width,
                    packed.begin() + std::size_t{y} * width);
    }
    // An odd width rounds up to a whole chroma pair: width 3 gives 2 pairs, so 4 bytes, one more
    // than the luma row above it.
    const std::size_t row_bytes = 2 * ((std::size_t{width} + 1) / 2);
    std::uint8_t* chroma = packed.data() + std::size_t{width} * height;
    for (std::uint32_t row = 0; row < (height + 1) / 2; ++row) {
        for (std::size_t k = 0; k < row_bytes / 2; ++k) {
            chroma[row * row_bytes + 2 * k] = planes.cb[row * planes.cb_stride + k];
            chroma[row * row_bytes + 2 * k + 1] = planes.cr[row * planes.cr_stride + k];
        }
    }
    return packed;
}

// The packed layout loses nothing: it converts to what the planes it came from convert to, and
// a decoder's padded NV12 planes pack to it.
TEST(PackNv12, PaddedPlanesConvertAsThePackedPicture) {
    // The 3 x 5 case exercises both roundings, with 2 chroma samples per row and 3 chroma rows.
    const std::pair<std::uint32_t, std::uint32_t> sizes[] = {
        {2, 2}, {3, 5}, {34, 18}, {1920, 1080}};
    std::mt19937 rng(11);
    for (auto [width, height] : sizes) {
        const std::uint32_t samples = (width + 1) / 2;
        const std::uint32_t chroma_rows = (height + 1) / 2;
        // The padding is filled with random bytes too, so code that ignores a stride picks up
        // noise and fails the comparison.
        const std::size_t luma_stride = width + 32;
        const std::size_t plane_stride = samples + 16;
        const Bytes luma = random_bytes(luma_stride * height, rng);
        const Bytes cb = random_bytes(plane_stride * chroma_rows, rng);
        const Bytes cr = random_bytes(plane_stride * chroma_rows, rng);
        const I420Planes planar{luma.data(),  luma_stride, cb.data(),
                                plane_stride, cr.data(),   plane_stride};
        Bytes expected(std::size_t{width} * height * 4);
        convert_to_bgra(planar, width, height, expected.data());

        const Bytes packed = packed_from(planar, width, height);
        const PictureView view{packed, width, height, PixelLayout::Nv12};
        EXPECT_TRUE(bgra_copy(view) == expected) << "I420 " << width << "x" << height;

        // The packed picture as padded NV12 planes, packed again.
        const std::size_t chroma_stride = 2 * samples + 8;
        // Width 3 gives a stride of 12 bytes, of which 4 carry samples; the other 8 stay zero and
        // must not reach the packed result.
        Bytes interleaved(chroma_stride * chroma_rows);
        for (std::uint32_t row = 0; row < chroma_rows; ++row) {
            std::copy_n(packed.begin() + std::size_t{width} * height + row * 2 * samples,
                        2 * samples, interleaved.begin() + row * chroma_stride);
        }
        Bytes repacked(packed.size());
        pack_nv12(Nv12Planes{luma.data(), luma_stride, interleaved.data(), chroma_stride}, width,
                  height, repacked.data());
        EXPECT_TRUE(repacked == packed) << "NV12 " << width << "x" << height;
    }
}

TEST(BgraCopy, IncompletePicturesGiveNothing) {
    // Five bytes are one short of the 4 + 2 that a 2 x 2 NV12 picture needs, and short of the 8
    // for BGRA 1 x 2. The 0 x 0 picture lacks no bytes but is refused as well.
    const Bytes bytes(5);
    EXPECT_FALSE(bgra_copy(PictureView{bytes, 2, 2, PixelLayout::Nv12}));
    EXPECT_FALSE(bgra_copy(PictureView{bytes, 1, 2, PixelLayout::Bgra}));
    EXPECT_FALSE(bgra_copy(PictureView{bytes, 0, 0, PixelLayout::Bgra}));
    const Bytes bgra{1, 2, 3, 4};
    EXPECT_EQ(bgra_copy(PictureView{bgra, 1, 1}), bgra);
}

}  // namespace
}  // namespace kestrum::codec
