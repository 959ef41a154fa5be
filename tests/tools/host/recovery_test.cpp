#include "recovery.hpp"

#include <gtest/gtest.h>

namespace kestrum::tools {
namespace {

using namespace std::chrono_literals;

constexpr auto kPeriod = std::chrono::duration_cast<RecoveryClock::duration>(1s) / 60;

// Runs the policy over a timeline of FrameLost arrivals, one decision per frame tick, and
// returns the ticks (milliseconds from the start) at which it sent a recovery.
std::vector<long> recoveries(RecoveryPolicy& policy, const std::vector<long>& losses_ms,
                             long until_ms, long first_key_ms = 0) {
    const auto start = RecoveryClock::time_point{} + 1h;
    std::vector<long> sent;
    std::size_t next = 0;
    policy.key_frame_sent(start + std::chrono::milliseconds(first_key_ms));
    for (auto tick = std::chrono::milliseconds(first_key_ms); tick.count() <= until_ms;
         tick += std::chrono::duration_cast<std::chrono::milliseconds>(kPeriod)) {
        while (next < losses_ms.size() && losses_ms[next] <= tick.count()) {
            policy.frame_lost(start + std::chrono::milliseconds(losses_ms[next]));
            ++next;
        }
        if (policy.recover_now(start + tick)) {
            policy.key_frame_sent(start + tick);
            sent.push_back(tick.count());
        }
    }
    return sent;
}

TEST(RecoveryPolicy, AStormOfFrameLostGetsOneRecoveryPerInterval) {
    RecoveryPolicy policy(kPeriod);
    // A FrameLost with every frame for a second, as a link losing every frame would bring.
    std::vector<long> losses;
    for (long ms = 20; ms < 1000; ms += 16) {
        losses.push_back(ms);
    }
    const auto sent = recoveries(policy, losses, 1100);
    ASSERT_FALSE(sent.empty());
    for (std::size_t i = 1; i < sent.size(); ++i) {
        EXPECT_GE(sent[i] - sent[i - 1], 100) << "recovery " << i;
    }
    EXPECT_LE(sent.size(), 11u);
    EXPECT_EQ(policy.recoveries(), sent.size());
    EXPECT_EQ(policy.frames_lost(), losses.size());
}

TEST(RecoveryPolicy, AFrameLostSoonAfterARecoveryWaitsInsteadOfBeingForgotten) {
    RecoveryPolicy policy(kPeriod);
    // One loss 40 ms after the key frame: too late to be about frames before it, so it is
    // answered, once the interval has passed.
    const auto sent = recoveries(policy, {40}, 500);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_GE(sent[0], 100);
    EXPECT_EQ(policy.let_pass(), 0u);
}

TEST(RecoveryPolicy, FrameLostThatCanOnlyBeAboutOlderFramesIsLetPass) {
    RecoveryPolicy policy(kPeriod);
    policy.set_round_trip(50ms, 5ms);
    // The key frame at 0; a FrameLost at 30 ms was sent before the key frame reached the
    // viewer (45 ms round trip at the shortest).
    const auto sent = recoveries(policy, {30}, 500);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(policy.let_pass(), 1u);
    // The interval follows the round trip: 70 ms and two frames.
    EXPECT_EQ(policy.interval(), 70ms + 2 * kPeriod);
}

TEST(RecoveryPolicy, ALostRecoveryFrameIsRecoveredAgain) {
    // The key frame itself lost: the viewer notices at its last fragment, or with parity when
    // the next frame begins, and reports it a round trip (and at most a frame) after it went
    // out. Letting that pass would leave the viewer with nothing to decode from.
    for (const long lost_ms : {45L, 50L, 60L}) {
        RecoveryPolicy policy(kPeriod);
        policy.set_round_trip(50ms, 5ms);
        const auto sent = recoveries(policy, {lost_ms}, 500);
        EXPECT_EQ(sent.size(), 1u) << "FrameLost at " << lost_ms << " ms";
        EXPECT_EQ(policy.let_pass(), 0u) << "FrameLost at " << lost_ms << " ms";
    }
}

TEST(RecoveryPolicy, AQuietViewerGetsAKeyFrameEverySecondUntilItIsHeardAgain) {
    // The viewer pings each second, the last ping arrives at 1 s, then the way is down until
    // 8 s and the next ping (behind TCP's backed-off retransmissions) arrives at 12.6 s.
    RecoveryPolicy policy(kPeriod);
    const auto start = RecoveryClock::time_point{} + 1h;
    const auto at = [&](long ms) { return start + std::chrono::milliseconds(ms); };
    policy.key_frame_sent(at(0));
    std::vector<long> keys;
    for (long ms = 0; ms <= 14000; ms += 10) {
        if (ms <= 1000 && ms % 1000 == 0) {
            policy.viewer_heard(at(ms));
        }
        if (ms == 12600) {
            policy.viewer_heard(at(ms));
        }
        if (policy.recover_now(at(ms))) {
            policy.key_frame_sent(at(ms));
            keys.push_back(ms);
        }
    }
    const std::vector<long> expected = {4000, 5000, 6000, 7000, 8000, 9000, 10000, 11000, 12000};
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(policy.quiet_keys(), expected.size());
    EXPECT_EQ(policy.recoveries(), 0u);

    // Before anything has come from the viewer, its quiet counts for nothing.
    RecoveryPolicy unheard(kPeriod);
    EXPECT_FALSE(unheard.recover_now(at(60000)));
}

TEST(FecPolicy, SharesFollowTheSetting) {
    EXPECT_EQ(FecPolicy({FecMode::Off, 0}).share(true).percent, 0u);
    const FecPolicy fixed({FecMode::Fixed, 25});
    EXPECT_EQ(fixed.share(false).percent, 25u);
    EXPECT_EQ(fixed.share(false).minimum, 1u);
    EXPECT_GT(fixed.share(true).percent, 25u);  // key frames get more
    // Auto starts low, for the first key frame.
    EXPECT_EQ(FecPolicy({FecMode::Auto, 0}).share(false).percent, 5u);
}

TEST(FecPolicy, AutoRisesWithLossesAndFallsBackWhenTheyStop) {
    FecPolicy policy({FecMode::Auto, 0});
    auto now = RecoveryClock::time_point{} + 1h;
    // Seconds of 25 frames with `losses` FrameLost in each; the share after each second.
    auto run = [&](int seconds, int losses) {
        std::vector<unsigned> shares;
        for (int second = 0; second < seconds; ++second) {
            for (int frame = 0; frame < 25; ++frame) {
                if (frame < losses) {
                    policy.frame_lost();
                }
                now += 40ms;
                policy.frame_sent(now);
            }
            shares.push_back(policy.percent());
        }
        return shares;
    };
    EXPECT_EQ(run(12, 0).back(), 0u);  // nothing lost: no parity after a while
    const unsigned light = run(2, 1).back();
    EXPECT_GT(light, 0u);
    const unsigned heavy = run(2, 10).back();
    EXPECT_GT(heavy, light);  // many losses: more than one step at a time
    const auto falling = run(25, 0);
    EXPECT_LT(falling.back(), heavy);
    EXPECT_EQ(run(100, 0).back(), 0u);

    FecPolicy fixed({FecMode::Fixed, 10});
    fixed.frame_lost();
    fixed.frame_sent(now);
    fixed.frame_sent(now + 2s);
    EXPECT_EQ(fixed.percent(), 10u);
}

}  // namespace
}  // namespace kestrum::tools
