/*
 * Feeds decode times and pairs of stamp and picture time into PictureTimings, then checks what it
 * derives for a period: latency percentiles, whether latency can be told at all, and mean decode
 * time. The times are plain numbers, so clock wrap can be set up exactly.
 */
#include "desk/picture_timings.hpp"

#include <gtest/gtest.h>

namespace kestrum::desk {
namespace {

using std::chrono::microseconds;

TEST(PictureTimings, PercentilesByNearestRank) {
    // The rank is the percentage of the sample count, rounded up. For two samples p50 is rank 1
    // and p95 rank 2; for 60, p95 is rank 57 and p99 is 59.4, so rank 60, the slow one.
    const struct {
        std::vector<std::uint32_t> latencies;
        LatencyPercentiles expected;
    } cases[] = {
        {{7}, {7, 7, 7}},
        {{30, 10}, {10, 30, 30}},
        // 1..100: each percentile is its own rank.
        {[] {
             std::vector<std::uint32_t> v;
             // Added in descending order, so the percentiles cannot lean on arrival order.
             for (std::uint32_t i = 100; i >= 1; --i) {
                 v.push_back(i);
             }
             return v;
         }(),
         {50, 95, 99}},
        // 60 pictures, one slow: p99 sees it, p95 does not.
        {[] {
             std::vector<std::uint32_t> v(59, 12);
             v.push_back(80);
             return v;
         }(),
         {12, 12, 80}},
    };
    for (const auto& c : cases) {
        PictureTimings timings;
        for (std::uint32_t latency : c.latencies) {
            timings.add(microseconds(100), 1000, 1000 + latency);
        }
        ASSERT_TRUE(timings.latency().has_value());
        EXPECT_EQ(*timings.latency(), c.expected) << c.latencies.size() << " samples";
    }
}

TEST(PictureTimings, StampsFromAnotherClockGiveNoLatency) {
    // Latency is picture_ms minus stamp modulo 2^32: 0x10 - 0xFFFFFFF0 is 0x20, while 100 - 101
    // becomes 4294967295, far past the limit.
    const struct {
        std::uint32_t stamp;
        std::uint32_t picture_ms;
        bool comparable;
    } cases[] = {
        {100, 100, true},
        {100, 100 + kLargestLatencyMs, true},
        {100, 101 + kLargestLatencyMs, false},
        {101, 100, false},                 // a stamp ahead of this clock
        {0xFFFFFFF0u, 0x00000010u, true},  // both clocks wrapped: 32 ms
        {5, 3'000'000'000u, false},        // a host that counts from its own start
    };
    for (const auto& c : cases) {
        PictureTimings timings;
        // This sample alone would give 10 ms; one incomparable stamp after it must void the whole
        // period.
        timings.add(microseconds(100), 1000, 1010);
        timings.add(microseconds(100), c.stamp, c.picture_ms);
        EXPECT_EQ(timings.latency().has_value(), c.comparable) << c.stamp << " " << c.picture_ms;
        timings.reset();
        EXPECT_FALSE(timings.latency().has_value());
        timings.add(microseconds(100), 1000, 1010);
        EXPECT_TRUE(timings.latency().has_value()) << "a new period starts comparable";
    }
}

TEST(PictureTimings, MeanDecodeTime) {
    PictureTimings timings;
    EXPECT_EQ(timings.mean_decode_us(), 0u);
    timings.add(microseconds(4000), 0, 0);
    timings.add(microseconds(5001), 0, 0);
    // 9001 / 2 is 4500.5, and the half is dropped.
    EXPECT_EQ(timings.mean_decode_us(), 4500u);
    timings.reset();
    EXPECT_EQ(timings.mean_decode_us(), 0u);
}

}  // namespace
}  // namespace kestrum::desk
