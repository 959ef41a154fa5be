#include "codec/h264.hpp"

#include <gtest/gtest.h>

#include <string>

#include "codec/annexb.hpp"

namespace kestrum::codec {
namespace {

using testing::Bytes;
using testing::load_stream;

std::vector<Bytes> stream_or_skip(const std::string& name) {
    auto units = load_stream(name);
    return units ? *units : std::vector<Bytes>{};
}

#define LOAD_STREAM_OR_SKIP(units, name)                                                \
    const std::vector<Bytes> units = stream_or_skip(name);                              \
    if (units.empty()) {                                                                \
        GTEST_SKIP() << name << " not found; run scripts/make-test-streams.sh and set " \
                     << "KESTRUM_TESTDATA";                                             \
    }

std::unique_ptr<H264Decoder> make_decoder() {
    auto decoder = H264Decoder::create();
    EXPECT_TRUE(decoder) << decoder.error();
    return decoder ? std::move(*decoder) : nullptr;
}

struct Bgr {
    int b, g, r;
};

Bgr pixel_at(const std::vector<std::uint8_t>& bgra, std::uint32_t width, std::uint32_t x,
             std::uint32_t y) {
    const std::size_t i = (std::size_t{y} * width + x) * 4;
    return Bgr{bgra[i], bgra[i + 1], bgra[i + 2]};
}

TEST(LinuxH264Decoder, EveryAccessUnitGivesItsPictureAtOnce) {
    LOAD_STREAM_OR_SKIP(units, "bars-320x240-baseline.h264");
    ASSERT_EQ(units.size(), 30u);
    auto decoder = make_decoder();
    ASSERT_TRUE(decoder);
    for (std::size_t i = 0; i < units.size(); ++i) {
        auto result = decoder->decode(units[i]);
        ASSERT_TRUE(result) << "unit " << i << ": " << result.error();
        ASSERT_TRUE(result->has_value()) << "no picture from unit " << i;
        const DecodedFrame& frame = **result;
        ASSERT_EQ(frame.width, 320u);
        ASSERT_EQ(frame.height, 240u);
        // Lent as the decoder made it, converted only where the picture is shown.
        ASSERT_EQ(frame.layout, PixelLayout::I420);
        ASSERT_TRUE(frame.lent);
        ASSERT_TRUE(frame.view().complete());
        EXPECT_EQ(decoder->size(), (PictureSize{320, 240}));
    }
}

TEST(LinuxH264Decoder, ColourBars) {
    LOAD_STREAM_OR_SKIP(units, "bars-320x240-baseline.h264");
    auto decoder = make_decoder();
    ASSERT_TRUE(decoder);
    auto result = decoder->decode(units.front());
    ASSERT_TRUE(result && result->has_value());
    const DecodedFrame& frame = **result;
    const auto bgra = bgra_copy(frame.view());
    ASSERT_TRUE(bgra);
    // The seven 75% bars across the top two thirds, left to right.
    const Bgr bars[] = {
        {191, 191, 191}, {0, 191, 191}, {191, 191, 0}, {0, 191, 0},
        {191, 0, 191},   {0, 0, 191},   {191, 0, 0},
    };
    for (std::size_t i = 0; i < std::size(bars); ++i) {
        const auto x = static_cast<std::uint32_t>((2 * i + 1) * frame.width / 14);
        const Bgr p = pixel_at(*bgra, frame.width, x, 60);
        EXPECT_NEAR(p.b, bars[i].b, 20) << "bar " << i;
        EXPECT_NEAR(p.g, bars[i].g, 20) << "bar " << i;
        EXPECT_NEAR(p.r, bars[i].r, 20) << "bar " << i;
    }
    for (std::size_t i = 3; i < bgra->size(); i += 4) {
        ASSERT_EQ((*bgra)[i], 255);
    }
}

TEST(LinuxH264Decoder, SizeFollowsTheStream) {
    LOAD_STREAM_OR_SKIP(units, "size-change.h264");
    ASSERT_EQ(units.size(), 30u);
    auto decoder = make_decoder();
    ASSERT_TRUE(decoder);
    EXPECT_EQ(decoder->size(), (PictureSize{0, 0}));
    for (std::size_t i = 0; i < units.size(); ++i) {
        const PictureSize expected = i < 15 ? PictureSize{320, 240} : PictureSize{640, 360};
        auto result = decoder->decode(units[i]);
        ASSERT_TRUE(result && result->has_value()) << "unit " << i;
        EXPECT_EQ((PictureSize{(*result)->width, (*result)->height}), expected) << "unit " << i;
        EXPECT_EQ(decoder->size(), expected) << "unit " << i;
    }
}

TEST(LinuxH264Decoder, UnitWithoutSpsLeavesSizeAlone) {
    LOAD_STREAM_OR_SKIP(units, "bars-320x240-baseline.h264");
    ASSERT_FALSE(find_sps_size(units[1]));
    auto decoder = make_decoder();
    ASSERT_TRUE(decoder);
    // A P picture with nothing before it to refer to: whatever comes out, no size is learned.
    (void)decoder->decode(units[1]);
    EXPECT_EQ(decoder->size(), (PictureSize{0, 0}));
}

TEST(LinuxH264Decoder, PictureSizeWinsOverTheCodedSize) {
    struct Case {
        const char* name;
        std::optional<PictureSize> from_sps;
        PictureSize picture;
    };
    const Case cases[] = {
        {"bars-320x240-cqm.h264", PictureSize{320, 240}, {320, 240}},
        {"moving-1920x1080-high.h264", PictureSize{1920, 1088}, {1920, 1080}},
    };
    for (const Case& c : cases) {
        LOAD_STREAM_OR_SKIP(units, c.name);
        EXPECT_EQ(find_sps_size(units.front()), c.from_sps) << c.name;
        auto decoder = make_decoder();
        ASSERT_TRUE(decoder);
        auto result = decoder->decode(units.front());
        ASSERT_TRUE(result && result->has_value()) << c.name;
        EXPECT_EQ((PictureSize{(*result)->width, (*result)->height}), c.picture) << c.name;
        EXPECT_EQ(decoder->size(), c.picture) << c.name;
    }
}

TEST(LinuxH264Decoder, SurvivesBadInput) {
    LOAD_STREAM_OR_SKIP(units, "bars-320x240-baseline.h264");
    auto decoder = make_decoder();
    ASSERT_TRUE(decoder);
    const Bytes junk[] = {
        {},
        {0, 0, 0, 1},
        {0, 0, 0, 1, 0x65, 0xff, 0xff, 0xff, 0x00, 0x12},
        {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x1f, 0xff, 0xff, 0xff, 0xff, 0xff},
        Bytes(5000, 0xa5),
    };
    for (const Bytes& unit : junk) {
        auto result = decoder->decode(unit);
        EXPECT_TRUE(!result || !result->has_value()) << unit.size() << " bytes of junk";
    }
    // The stream then decodes from its key frame as usual.
    for (std::size_t i = 0; i < 5; ++i) {
        auto result = decoder->decode(units[i]);
        ASSERT_TRUE(result && result->has_value()) << "unit " << i;
        EXPECT_EQ((*result)->width, 320u);
    }
}

// A picture handed back is decoded into again, and it then holds the new picture, not the old
// one; after a size change a buffer of the old size is not used for the new pictures.
// A picture handed out is lent, not copied: it stays as it was while the decoder goes on and
// while it is held, even across a change of picture size, and its memory returns to libavcodec
// only when the last holder lets go.
TEST(LinuxH264Decoder, LentPicturesStayIntactWhileTheDecoderGoesOn) {
    LOAD_STREAM_OR_SKIP(units, "size-change.h264");
    auto decoder = make_decoder();
    auto reference = make_decoder();
    ASSERT_TRUE(decoder && reference);
    std::vector<DecodedFrame> held;
    std::vector<std::vector<std::uint8_t>> expected;
    for (std::size_t i = 0; i < units.size(); ++i) {
        auto result = decoder->decode(units[i]);
        auto same = reference->decode(units[i]);
        ASSERT_TRUE(result && *result && same && *same) << "unit " << i;
        if (i % 4 == 0) {
            auto bgra = bgra_copy((*same)->view());
            ASSERT_TRUE(bgra);
            expected.push_back(std::move(*bgra));
            held.push_back(std::move(**result));
        }
    }
    decoder.reset();  // held pictures outlive their decoder
    ASSERT_EQ(held.size(), expected.size());
    EXPECT_EQ(held.front().width, 320u);
    EXPECT_EQ(held.back().width, 640u);
    for (std::size_t k = 0; k < held.size(); ++k) {
        EXPECT_TRUE(bgra_copy(held[k].view()) == expected[k]) << "picture " << 4 * k;
    }
}

}  // namespace
}  // namespace kestrum::codec
