#include "reconnect_delay.hpp"

#include <gtest/gtest.h>

namespace kestrum::tools {
namespace {

using namespace std::chrono_literals;

TEST(ReconnectDelay, FailuresAndShortConnectionsWaitLongerAndLonger) {
    ReconnectDelay delay;
    EXPECT_EQ(delay.after_failure(), 1s);
    EXPECT_EQ(delay.after_failure(), 2s);
    // Online, and pushed off again at once (another host with the same key took the ID).
    EXPECT_EQ(delay.after_loss(3ms), 4s);
    EXPECT_EQ(delay.after_loss(ReconnectDelay::kSteady - 1ms), 8s);
    EXPECT_EQ(delay.after_failure(), 16s);
    EXPECT_EQ(delay.after_loss(0s), 30s);
    EXPECT_EQ(delay.after_failure(), 30s);
}

TEST(ReconnectDelay, ASteadyConnectionIsFollowedAtOnceAndStartsTheWaitsAgain) {
    ReconnectDelay delay;
    for (int i = 0; i < 6; ++i) {
        delay.after_failure();
    }
    EXPECT_EQ(delay.after_loss(ReconnectDelay::kSteady), 0s);
    EXPECT_EQ(delay.after_failure(), 1s);
    EXPECT_EQ(delay.after_loss(1h), 0s);
    EXPECT_EQ(delay.after_loss(1s), 1s);
}

}  // namespace
}  // namespace kestrum::tools
