/*
 * Checks how cut_frame splits a frame into numbered fragments, 1024 bytes each by default except
 * for a shorter last one. The pieces carry the frame's id, key flag and stamp, and joined in order
 * they give the frame back.
 */
#include "protocol/fragment.hpp"

#include <gtest/gtest.h>

namespace kestrum::protocol {
namespace {

Bytes counting_bytes(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        // Since 7 * 256 is a multiple of 256, i * 7 alone would repeat every 256 bytes and full
        // pieces would look alike. The second term shifts each run by one, so swapped pieces are
        // noticed.
        bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    }
    return bytes;
}

TEST(CutFrame, PiecesAreAtMost1024BytesAndJoinToTheFrame) {
    // For example, 5000 is 4 * 1024 + 904, so five pieces. 4096 divides evenly and must not gain
    // an empty fifth piece.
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
    // Pieces of 16 bytes reach the limit with about 1 MiB of data. The one extra byte would need
    // piece 65536, more than a 16-bit count can hold.
    const Bytes huge(65535 * 16 + 1);
    EXPECT_TRUE(cut_frame(Bytes(65535 * 16), 1, false, 0, 16).has_value());
    EXPECT_FALSE(cut_frame(huge, 1, false, 0, 16).has_value());
}

}  // namespace
}  // namespace kestrum::protocol
