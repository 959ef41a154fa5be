#include "h264_encoder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "desktop_scene.hpp"
#include "h264_decoder.hpp"
#include "test_pattern.hpp"

namespace kestrum::tools {
namespace {

using testing::DecodedPicture;
using testing::TestDecoder;

// One thread is the default because tests that count a single slice rely on it. The error text is
// only evaluated when the check fails, as error() may not be called on a result that holds a
// value.
H264Encoder make_encoder(int width, int height, int threads = 1) {
    auto encoder = H264Encoder::create(
        {.width = width, .height = height, .fps = 30, .bitrate = 4'000'000, .threads = threads});
    EXPECT_TRUE(encoder.has_value()) << encoder.error();
    return std::move(*encoder);
}

// NAL unit types of an Annex B access unit, in order.
std::vector<int> nal_types(const std::vector<std::uint8_t>& data) {
    std::vector<int> types;
    // The bound leaves room for the header byte after the start code, and adding to i instead of
    // subtracting from size() avoids wrapping on short data. A four-byte start code is found too,
    // one position later, at its second zero.
    for (std::size_t i = 0; i + 3 < data.size(); ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            // The low five bits hold the type: a header of 0x67 gives 7, an SPS.
            types.push_back(data[i + 3] & 0x1F);
            // Together with the loop's own step this passes the start code and the header byte.
            i += 3;
        }
    }
    return types;
}

int count_of(const std::vector<int>& types, int type) {
    return static_cast<int>(std::count(types.begin(), types.end(), type));
}

TEST(H264Encoder, FirstPictureIsAnIdrWithParameterSetsAndDecodesToItsSize) {
    // 322x242 is not a multiple of the 16-pixel macroblock. It is coded as 336x256 and cropped by
    // the SPS, so the decoded size shows whether the cropping is right.
    const struct { int width, height; } sizes[] = {{1280, 720}, {640, 360}, {322, 242}, {16, 16}};
    for (auto size : sizes) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
        H264Encoder encoder = make_encoder(size.width, size.height);
        TestPattern pattern(size.width, size.height);
        Picture picture(size.width, size.height);
        pattern.render(1, picture);
        auto frame = encoder.encode(picture, 0);
        ASSERT_TRUE(frame.has_value()) << frame.error();
        EXPECT_TRUE(frame->key);
        const auto types = nal_types(frame->data);
        EXPECT_EQ(count_of(types, 7), 1);  // SPS
        EXPECT_EQ(count_of(types, 8), 1);  // PPS
        EXPECT_EQ(count_of(types, 5), 1);  // one IDR slice

        TestDecoder decoder;
        auto decoded = decoder.decode(frame->data);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(decoded->width, size.width);
        EXPECT_EQ(decoded->height, size.height);
    }
}

TEST(H264Encoder, StreamIsConstrainedBaselineWithItsSlicesPerPicture) {
    const struct {
        int width, height, threads, slices;
    } cases[] = {
        {1280, 720, 1, 1},
        {1280, 720, 4, 8},  // two a thread
        {1280, 48, 4, 1},   // too low for openh264 to take several
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + ", " +
                     std::to_string(c.threads) + " threads");
        H264Encoder encoder = make_encoder(c.width, c.height, c.threads);
        EXPECT_EQ(encoder.slices(), c.slices);
        TestPattern pattern(c.width, c.height);
        Picture picture(c.width, c.height);
        TestDecoder decoder;
        for (std::uint32_t n = 1; n <= 10; ++n) {
            pattern.render(n, picture);
            auto frame = encoder.encode(picture, n * 33);
            ASSERT_TRUE(frame.has_value());
            const auto types = nal_types(frame->data);
            // Type 5 slices belong to an IDR picture and type 1 slices to the others, so the sum
            // counts slices for both kinds.
            EXPECT_EQ(count_of(types, 1) + count_of(types, 5), c.slices) << "frame " << n;
            EXPECT_EQ(frame->key, n == 1);
            auto decoded = decoder.decode(frame->data);
            ASSERT_TRUE(decoded.has_value()) << "frame " << n;
            EXPECT_EQ(decoded->height, c.height);
            if (n == 1) {
                // The SPS follows its start code: profile_idc, then the constraint flags.
                constexpr std::uint8_t kSpsStart[] = {0, 0, 1, 0x67};
                // The match covers three start code bytes and the NAL header, so sps[4] is the
                // first byte of the SPS content.
                const auto sps = std::search(frame->data.begin(), frame->data.end(),
                                             std::begin(kSpsStart), std::end(kSpsStart));
                ASSERT_NE(sps, frame->data.end());
                EXPECT_EQ(sps[4], 66);        // baseline
                EXPECT_NE(sps[5] & 0x40, 0);  // constraint_set1: constrained baseline
            }
        }
    }
}

TEST(H264Encoder, KeyFrameRequestMakesTheNextPictureAnIdr) {
    H264Encoder encoder = make_encoder(320, 240);
    TestPattern pattern(320, 240);
    Picture picture(320, 240);
    std::vector<bool> keys;
    for (std::uint32_t n = 1; n <= 6; ++n) {
        // The request comes before picture 4 is encoded, so the fourth entry turns true. Pictures
        // 5 and 6 must be ordinary again, which shows that one request yields one key frame.
        if (n == 4) {
            encoder.request_key_frame();
        }
        pattern.render(n, picture);
        auto frame = encoder.encode(picture, n);
        ASSERT_TRUE(frame.has_value());
        keys.push_back(frame->key);
    }
    EXPECT_EQ(keys, (std::vector<bool>{true, false, false, true, false, false}));
}

TEST(H264Encoder, DecodedPictureShowsTheColourBarsAndTheMovingBlock) {
    constexpr int kWidth = 640;
    constexpr int kHeight = 360;
    for (int threads : {1, 4}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        H264Encoder encoder = make_encoder(kWidth, kHeight, threads);
        TestPattern pattern(kWidth, kHeight);
        Picture picture(kWidth, kHeight);
        TestDecoder decoder;
        // Declared outside the loop so that the last picture is still there for the checks below.
        std::optional<DecodedPicture> decoded;
        constexpr std::uint32_t kLast = 20;
        for (std::uint32_t n = 1; n <= kLast; ++n) {
            pattern.render(n, picture);
            auto frame = encoder.encode(picture, n);
            ASSERT_TRUE(frame.has_value());
            decoded = decoder.decode(frame->data);
            ASSERT_TRUE(decoded.has_value()) << "frame " << n;
        }
        // Luma in the middle of each bar, below the counter panel.
        const int y = pattern.bars_height() * 3 / 4;
        for (int bar = 0; bar < 8; ++bar) {
            // Bars are 640 / 8 = 80 pixels wide, so bar 0 is sampled at x = 40 and bar 7 at x =
            // 600, far from the edges where coding blurs the colours.
            const int x = kWidth * (2 * bar + 1) / 16;
            // Coding is lossy, hence a tolerance instead of equality.
            EXPECT_NEAR(decoded->at(x, y), kBarColours[bar].y, 12) << "bar " << bar;
        }
        const Point block = pattern.block_position(kLast);
        const int middle = pattern.block_size() / 2;
        EXPECT_NEAR(decoded->at(block.x + middle, block.y + middle), 235, 16);
        // The block moves: where it was at the start is ramp again.
        const Point start = pattern.block_position(1);
        // If the block had moved by less than its own size, the old and new places would overlap
        // and the next check might sample the block itself.
        ASSERT_GT(block.x - start.x, pattern.block_size());
        EXPECT_LT(decoded->at(start.x + middle, start.y + middle), 120);
    }
}

// The same moving desktop at a high bitrate, then at a tenth of it without a new encoder: the
// frames after the change are smaller, key frames too, and the stream decodes through the
// change without a key frame at it.
TEST(H264Encoder, ANewBitrateTakesEffectBetweenPictures) {
    constexpr int kWidth = 640;
    constexpr int kHeight = 360;
    constexpr int kFps = 30;
    auto created = H264Encoder::create(
        {.width = kWidth, .height = kHeight, .fps = kFps, .bitrate = 6'000'000, .threads = 1});
    ASSERT_TRUE(created.has_value()) << created.error();
    H264Encoder& encoder = *created;
    DesktopScene scene(kWidth, kHeight, kFps);
    Picture picture(kWidth, kHeight);
    TestDecoder decoder;
    std::uint32_t n = 0;
    // Average size of the last half of `count` pictures, and the size of a key frame after them.
    auto encode_run = [&](int count) {
        std::size_t bytes = 0;
        for (int i = 0; i < count; ++i) {
            scene.render(++n, picture);
            auto frame = encoder.encode(picture, n * 33);
            EXPECT_TRUE(frame.has_value());
            EXPECT_EQ(frame->key, n == 1) << "frame " << n;
            EXPECT_TRUE(decoder.decode(frame->data).has_value()) << "frame " << n;
            if (i >= count / 2) {
                bytes += frame->data.size();
            }
        }
        encoder.request_key_frame();
        scene.render(++n, picture);
        auto key = encoder.encode(picture, n * 33);
        EXPECT_TRUE(key.has_value() && key->key);
        EXPECT_TRUE(decoder.decode(key->data).has_value());
        return std::pair{bytes / static_cast<std::size_t>(count - count / 2), key->data.size()};
    };
    const auto [high_frames, high_key] = encode_run(40);
    ASSERT_TRUE(encoder.set_bitrate(600'000).has_value());
    EXPECT_EQ(encoder.settings().bitrate, 600'000);
    const auto [low_frames, low_key] = encode_run(40);
    EXPECT_LT(low_frames * 3, high_frames) << high_frames << " then " << low_frames;
    EXPECT_LT(low_key * 3 / 2, high_key) << high_key << " then " << low_key;
    // Near the target: 600 kbit/s at 30 pictures a second is 2500 bytes a picture.
    EXPECT_LT(low_frames, 2 * 2500u);

    EXPECT_FALSE(encoder.set_bitrate(5'000).has_value());
    EXPECT_EQ(encoder.settings().bitrate, 600'000);
}

// One decoder for the whole stream, as a viewer has: each new size starts with an IDR picture
// and parameter sets of its own, and the pictures after it decode at that size.
TEST(H264Encoder, ResizedEncoderStartsTheNewSizeWithAnIdrAndKeepsItsBitrate) {
    H264Encoder encoder = make_encoder(640, 360);
    ASSERT_TRUE(encoder.set_bitrate(1'000'000).has_value());
    TestDecoder decoder;
    std::uint32_t number = 0;
    auto encode_and_decode = [&](int width, int height, bool key) {
        TestPattern pattern(width, height);
        Picture picture(width, height);
        pattern.render(++number, picture);
        auto frame = encoder.encode(picture, number);
        ASSERT_TRUE(frame.has_value()) << frame.error();
        EXPECT_EQ(frame->key, key);
        EXPECT_EQ(count_of(nal_types(frame->data), 7), key ? 1 : 0);
        auto decoded = decoder.decode(frame->data);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(decoded->width, width);
        EXPECT_EQ(decoded->height, height);
    };
    const struct { int width, height; } sizes[] = {{640, 360}, {1280, 720}, {322, 242}, {16, 16}};
    for (auto size : sizes) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
        ASSERT_TRUE(encoder.resize(size.width, size.height).has_value());
        encode_and_decode(size.width, size.height, true);  // the stream's first IDR, or the size's
        encode_and_decode(size.width, size.height, false);
        EXPECT_EQ(encoder.settings().bitrate, 1'000'000);
    }

    // A size the encoder cannot take leaves it as it was.
    for (auto [width, height] : {std::pair{641, 360}, {8, 8}, {4098, 720}}) {
        EXPECT_FALSE(encoder.resize(width, height).has_value()) << width << "x" << height;
    }
    EXPECT_EQ(encoder.settings().width, 16);
    encode_and_decode(16, 16, false);
}

TEST(H264Encoder, RejectsUnusableSettingsAndPictures) {
    // An odd width cannot be halved for 4:2:0 chroma. 8x8 is smaller than one macroblock, while
    // 16x16 is accepted above.
    EXPECT_FALSE(H264Encoder::create({.width = 641, .height = 360}).has_value());
    EXPECT_FALSE(H264Encoder::create({.width = 8, .height = 8}).has_value());
    EXPECT_FALSE(H264Encoder::create({.width = 640, .height = 360, .fps = 0}).has_value());
    H264Encoder encoder = make_encoder(640, 360);
    // The picture must have the size the encoder was created with.
    EXPECT_FALSE(encoder.encode(Picture(320, 240), 0).has_value());
}

}  // namespace
}  // namespace kestrum::tools
