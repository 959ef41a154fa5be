/*
 * Carries ten rendered pictures through encoder, cutter, assembler and decoder, requiring the
 * assembled bytes to equal the encoded ones and the decoded size to be 1280x720. One encoder,
 * assembler and decoder serve the whole loop, because pictures after the first are not keys and
 * build on the state that earlier ones left behind.
 */
#include <gtest/gtest.h>

#include "h264_decoder.hpp"
#include "h264_encoder.hpp"
#include "protocol/assemble.hpp"
#include "protocol/fragment.hpp"
#include "test_pattern.hpp"

namespace kestrum::tools {
namespace {

using protocol::AssemblyStatus;
using protocol::FrameAssembler;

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
        auto fragments = protocol::cut_frame(frame->data, n, frame->key, n * 33);
        ASSERT_TRUE(fragments.has_value());
        // Gathered over the whole loop, as a small picture may fit in one fragment. Without the
        // check at the end the test could pass with nothing ever having been joined.
        saw_multi_fragment_frame |= fragments->size() > 1;
        std::optional<protocol::AssembledFrame> assembled;
        for (auto& fragment : *fragments) {
            auto outcome = assembler.push(std::move(fragment));
            ASSERT_TRUE(outcome.has_value());
            ASSERT_NE(outcome->status, AssemblyStatus::Dropped);
            if (outcome->status == AssemblyStatus::Complete) {
                assembled = std::move(outcome->frame);
            }
        }
        // The last fragment must complete the picture before the next one is cut.
        ASSERT_TRUE(assembled.has_value()) << "frame " << n;
        EXPECT_EQ(assembled->data, frame->data);
        // No key frame is requested here, so only the first picture may be one.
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
