/*
 * Feeds the limiter hand-made time points instead of a running clock, so that the edges of its
 * sliding window can be hit exactly and without sleeping.
 */
#include "relay/attempt_limiter.hpp"

#include <gtest/gtest.h>

namespace kestrum::tools::relay {
namespace {

using namespace std::chrono_literals;

TEST(AttemptLimiter, WindowSlidesPerAddress) {
    AttemptLimiter limiter(2, 10s);
    const auto a = asio::ip::make_address("127.0.0.1");
    const auto b = asio::ip::make_address("::1");
    const AttemptLimiter::Clock::time_point t0{};

    EXPECT_TRUE(limiter.allow(a, t0));
    EXPECT_TRUE(limiter.allow(a, t0 + 4s));
    EXPECT_FALSE(limiter.allow(a, t0 + 5s));
    EXPECT_TRUE(limiter.allow(b, t0 + 5s));   // another address has its own budget
    EXPECT_TRUE(limiter.allow(a, t0 + 10s));  // the first attempt has left the window
    // The attempts at 4 s and 10 s fill the budget of 2. At 14 s the one at 4 s is exactly 10 s
    // old and stops counting; the refused tries must not count, or 14 s would fail too.
    EXPECT_FALSE(limiter.allow(a, t0 + 13s));
    EXPECT_TRUE(limiter.allow(a, t0 + 14s));
}

TEST(AttemptLimiter, ForgetsQuietAddresses) {
    AttemptLimiter limiter(1, 1s);
    const AttemptLimiter::Clock::time_point t0{};
    for (unsigned i = 0; i < 1000; ++i) {
        limiter.allow(asio::ip::address_v4(i), t0);
    }
    // The 1000 entries are now 2 s old, past the 1 s window. The bound of 300 lets cleanup be
    // spread over these calls.
    for (unsigned i = 0; i < 300; ++i) {
        limiter.allow(asio::ip::address_v4(5000), t0 + 2s);
    }
    EXPECT_LE(limiter.tracked_addresses(), 300u);
}

}  // namespace
}  // namespace kestrum::tools::relay
