/*
 * Drives a sliding-window limiter with hand-made time points, so no test sleeps and the exact
 * edges of a window can be checked.
 */
#include "common/rate_limiter.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrum::common {
namespace {

using namespace std::chrono_literals;
using Limiter = RateLimiter<std::string>;

TEST(RateLimiter, WindowSlidesPerKey) {
    Limiter limiter(2, 10s);
    const Limiter::TimePoint t0{};

    EXPECT_TRUE(limiter.allow("a", t0));
    EXPECT_TRUE(limiter.allow("a", t0 + 4s));
    EXPECT_FALSE(limiter.allow("a", t0 + 5s));
    EXPECT_TRUE(limiter.allow("b", t0 + 5s));   // another key has its own budget
    EXPECT_TRUE(limiter.allow("a", t0 + 10s));  // the first attempt has left the window
    // The attempts at 4 s and 10 s fill the window here; the first of them leaves at 14 s.
    EXPECT_FALSE(limiter.allow("a", t0 + 13s));
    EXPECT_TRUE(limiter.allow("a", t0 + 14s));
}

TEST(RateLimiter, RefusedAttemptsDoNotProlongTheLockout) {
    Limiter limiter(1, 10s);
    const Limiter::TimePoint t0{};
    EXPECT_TRUE(limiter.allow("a", t0));
    for (auto t = 1s; t < 10s; t += 1s) {
        EXPECT_FALSE(limiter.allow("a", t0 + t));
    }
    EXPECT_TRUE(limiter.allow("a", t0 + 10s));
}

TEST(RateLimiter, ForgetsQuietKeys) {
    Limiter limiter(1, 1s);
    const Limiter::TimePoint t0{};
    for (unsigned i = 0; i < 1000; ++i) {
        limiter.allow(std::to_string(i), t0);
    }
    for (unsigned i = 0; i < 300; ++i) {
        limiter.allow("steady", t0 + 2s);
    }
    // The numbered keys expired at 1 s. Only allow() has run since, so those 300 calls must
    // themselves have dropped at least 700 of them.
    EXPECT_LE(limiter.tracked_keys(), 300u);
}

}  // namespace
}  // namespace kestrum::common
