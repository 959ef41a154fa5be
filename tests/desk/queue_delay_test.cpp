#include "desk/queue_delay.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrum::desk {
namespace {

// One interval's video datagrams as (arrival, stamp) pairs, and the delay its report carries.
struct Interval {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> datagrams;
    std::uint16_t expected;
};

// A steady stream: a datagram every 20 ms of the viewer's clock from `arrival`, each read
// `offset` after its stamp, for `ms`.
Interval steady(std::uint32_t arrival, std::uint32_t offset, std::uint32_t ms,
                std::uint16_t expected) {
    Interval interval{{}, expected};
    for (std::uint32_t t = 0; t < ms; t += 20) {
        interval.datagrams.emplace_back(arrival + t, arrival + t - offset);
    }
    return interval;
}

TEST(QueueDelay, ReadsTheQueueFromTheLeastOneWayDelay) {
    constexpr std::uint32_t kFar = 0x8000'0000;  // half the clock away
    struct Case {
        const char* name;
        std::vector<Interval> intervals;
    };
    const Case cases[] = {
        {"no queue: every datagram equally delayed",
         {steady(5000, 3, 200, 0), steady(5200, 3, 200, 0)}},
        {"jitter alone is no queue: the least of each interval is the base",
         {{{{100, 90}, {110, 95}, {130, 118}}, 0}, {{{150, 140}, {170, 155}}, 0}}},
        {"a standing queue builds and drains",
         {steady(1000, 10, 200, 0), steady(1200, 40, 200, 30), steady(1400, 110, 200, 100),
          steady(1600, 60, 200, 50), steady(1800, 10, 200, 0)}},
        {"one late datagram is not a queue", {{{{100, 90}, {120, 10}, {140, 130}}, 0}}},
        {"no datagram in an interval",
         {steady(1000, 10, 200, 0),
          {{}, protocol::ReceiveReport::kUnknownDelay},
          steady(1400, 25, 200, 15)}},
        {"the viewer's clock wraps at 2^32",
         {steady(0xFFFF'FF00, 10, 200, 0), steady(0xFFFF'FF00 + 200, 10, 200, 0),
          steady(0xFFFF'FF00 + 400, 30, 200, 20)}},
        {"the host's stamps wrap at 2^32",
         {{{{100, 0xFFFF'FFF0}, {120, 4}}, 0},
          {{{140, 24}, {160, 44}}, 0},
          {{{180, 40}, {200, 60}}, 24}}},
        {"a host clock half the range away",
         {steady(1000, kFar - 5, 200, 0), steady(1200, kFar + 5, 200, 10),
          steady(1400, kFar - 5, 200, 0)}},
        {"a queue beyond 65534 ms saturates",
         {steady(1000, 0, 200, 0),
          steady(1200, 70'000, 200, protocol::ReceiveReport::kUnknownDelay - 1)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QueueDelay delay;
        for (std::size_t i = 0; i < c.intervals.size(); ++i) {
            SCOPED_TRACE("interval " + std::to_string(i));
            for (const auto& [arrival, stamp] : c.intervals[i].datagrams) {
                delay.add(arrival, stamp);
            }
            EXPECT_EQ(delay.take(), c.intervals[i].expected);
        }
    }
}

// A lower delay seen long ago (a route that has since changed) stops counting after 30 s: the
// queue reads as 0 again once the old minimum has left the window, and not before.
TEST(QueueDelay, TheWindowForgetsAnOldMinimum) {
    QueueDelay delay;
    delay.add(0, 0);  // delay 0 at second 0
    EXPECT_EQ(delay.take(), 0);
    std::vector<std::uint16_t> reported;
    for (std::uint32_t second = 1; second <= 31; ++second) {
        delay.add(second * 1000, second * 1000 - 50);  // 50 from now on
        reported.push_back(delay.take());
    }
    // Seconds 1 to 29 still see second 0; from second 30 the window is seconds 1 to 30.
    for (std::size_t i = 0; i < reported.size(); ++i) {
        SCOPED_TRACE("second " + std::to_string(i + 1));
        EXPECT_EQ(reported[i], i + 1 < kQueueDelayWindowSeconds ? 50 : 0);
    }

    // The same after a pause with no datagram in between.
    QueueDelay paused;
    paused.add(0, 0);
    EXPECT_EQ(paused.take(), 0);
    paused.add(29'000, 28'950);
    EXPECT_EQ(paused.take(), 50);
    paused.add(31'000, 30'950);
    EXPECT_EQ(paused.take(), 0);
}

}  // namespace
}  // namespace kestrum::desk
