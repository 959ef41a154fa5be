/*
 * Checks how PicturePool recycles memory: buffers given back serve later requests of the same
 * size, while those of another size or beyond the limit are dropped. The tests compare data
 * pointers across take and give_back, and read size(), which counts the idle buffers.
 */
#include "codec/picture_pool.hpp"

#include <gtest/gtest.h>

namespace kestrum::codec {
namespace {

TEST(PicturePool, GivesBackTheSameMemoryForPicturesOfOneSize) {
    PicturePool pool(2);
    auto a = pool.take(64);
    auto b = pool.take(64);
    ASSERT_EQ(a.size(), 64u);
    // Moving a vector keeps its allocation, so these addresses can be compared later; either order
    // of reuse is accepted.
    const auto* a_memory = a.data();
    const auto* b_memory = b.data();
    pool.give_back(std::move(a));
    pool.give_back(std::move(b));
    auto again = pool.take(64);
    auto again_too = pool.take(64);
    EXPECT_EQ(again.size(), 64u);
    EXPECT_TRUE((again.data() == a_memory && again_too.data() == b_memory) ||
                (again.data() == b_memory && again_too.data() == a_memory));
}

TEST(PicturePool, KeepsOnlyBuffersOfTheCurrentSizeAndNoMoreThanItsLimit) {
    PicturePool pool(2);
    auto small = pool.take(16);
    auto large = pool.take(32);  // the size changed: 32 is the size now
    pool.give_back(std::move(small));
    EXPECT_EQ(pool.size(), 0u);
    pool.give_back(std::move(large));
    pool.give_back(std::vector<std::uint8_t>(32));
    pool.give_back(std::vector<std::uint8_t>(32));
    EXPECT_EQ(pool.size(), 2u);
    pool.give_back({});
    EXPECT_EQ(pool.size(), 2u);
    // Asking for another size drops what no longer fits.
    EXPECT_EQ(pool.take(48).size(), 48u);
    EXPECT_EQ(pool.size(), 0u);
}

}  // namespace
}  // namespace kestrum::codec
