/*
 * Checks how a frame is cut into fragments: first with plain bytes around the piece size limits,
 * then at the largest number of pieces, and last with real encoded pictures. The encoded pictures
 * go from the cutter through the assembler to the decoder, with one of each kept for all ten
 * pictures because later pictures need the earlier ones.
 */
#include "fragmenter.hpp"

#include <gtest/gtest.h>

#include "h264_decoder.hpp"
#include "h264_encoder.hpp"
#include "protocol/assemble.hpp"
#include "test_pattern.hpp"

namespace kestrum::tools {
namespace {

using protocol::AssemblyStatus;
using protocol::Bytes;
using protocol::FrameAssembler;

// Adding i / 256 makes the 1024-byte pieces differ. With i * 7 alone the bytes would repeat after
// 256, and pieces joined in the wrong order would still match. As it is, byte 0 is 0 and byte 1024
// is 4 (7168 + 4, cut to eight bits).
Bytes counting_bytes(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    }
    return bytes;
}

TEST(CutFrame, PiecesAreAtMost1024BytesAndJoinToTheFrame) {
    // Each case gives the frame size, the number of pieces and the size of the last one. 5000
    // bytes make four pieces of 1024 and one of 904, while 4096 make exactly four, with no empty
    // fifth.
    const struct {
        std::size_t size;
        std::size_t count;
        std::size_t last;
    } cases[] = {
        {1, 1, 1}, {1023, 1, 1023}, {1024, 1, 1024}, {1025, 2, 1}, {5000, 5, 904}, {4096, 4, 1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const Bytes frame = counting_bytes(c.size);
        auto fragments = cut_frame(frame, 42, true, 777);
        ASSERT_TRUE(fragments.has_value());
        ASSERT_EQ(fragments->size(), c.count);
        Bytes joined;
        for (std::size_t i = 0; i < fragments->size(); ++i) {
            const auto& fragment = (*fragments)[i];
            EXPECT_TRUE(fragment.well_formed());
            EXPECT_LE(fragment.data.size(), 1024u);
            EXPECT_EQ(fragment.index, i);
            EXPECT_EQ(fragment.count, c.count);
            EXPECT_EQ(fragment.frame_id, 42u);
            EXPECT_TRUE(fragment.key);
            EXPECT_EQ(fragment.stamp, 777u);
            joined.insert(joined.end(), fragment.data.begin(), fragment.data.end());
        }
        EXPECT_EQ(fragments->back().data.size(), c.last);
        EXPECT_EQ(joined, frame);
    }
}

TEST(CutFrame, RefusesAnEmptyFrameAndOneNeedingMoreThan65535Pieces) {
    EXPECT_FALSE(cut_frame({}, 1, false, 0).has_value());
    // With pieces of 16 bytes, 65535 of them hold 1,048,560 bytes, and one byte more needs piece
    // 65536. The small piece size keeps the buffer near 1 MiB, where 1024-byte pieces would need
    // about 64 MiB.
    const Bytes huge(65535 * 16 + 1);
    EXPECT_TRUE(cut_frame(Bytes(65535 * 16), 1, false, 0, 16).has_value());
    EXPECT_FALSE(cut_frame(huge, 1, false, 0, 16).has_value());
}

// The encoder's pictures, cut up and put together again by the viewer's assembler, decode to
// the picture size.
TEST(CutFrame, EncodedPicturesSurviveReassemblyAndDecode) {
    constexpr int kWidth = 1280;
    constexpr int kHeight = 720;
    auto encoder = H264Encoder::create({.width = kWidth, .height = kHeight, .bitrate = 8'000'000});
    ASSERT_TRUE(encoder.has_value());
    TestPattern pattern(kWidth, kHeight);
    Picture picture(kWidth, kHeight);
    FrameAssembler assembler;
    testing::TestDecoder decoder;
    bool saw_multi_fragment_frame = false;
    for (std::uint32_t n = 1; n <= 10; ++n) {
        pattern.render(n, picture);
        auto frame = encoder->encode(picture, n);
        ASSERT_TRUE(frame.has_value());
        auto fragments = cut_frame(frame->data, n, frame->key, n * 33);
        ASSERT_TRUE(fragments.has_value());
        saw_multi_fragment_frame |= fragments->size() > 1;
        std::optional<protocol::AssembledFrame> assembled;
        for (auto& fragment : *fragments) {
            // The fragment is moved away, so nothing below may read its data again; the comparison
            // uses the encoder's frame.
            auto outcome = assembler.push(std::move(fragment));
            ASSERT_TRUE(outcome.has_value());
            ASSERT_NE(outcome->status, AssemblyStatus::Dropped);
            if (outcome->status == AssemblyStatus::Complete) {
                assembled = std::move(outcome->frame);
            }
        }
        ASSERT_TRUE(assembled.has_value()) << "frame " << n;
        EXPECT_EQ(assembled->data, frame->data);
        EXPECT_EQ(assembled->key, n == 1);
        auto decoded = decoder.decode(assembled->data);
        ASSERT_TRUE(decoded.has_value()) << "frame " << n;
        EXPECT_EQ(decoded->width, kWidth);
        EXPECT_EQ(decoded->height, kHeight);
    }
    EXPECT_TRUE(saw_multi_fragment_frame);
}

}  // namespace
}  // namespace kestrum::tools
