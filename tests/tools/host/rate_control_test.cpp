#include "rate_control.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum::tools {
namespace {

using namespace std::chrono_literals;
using protocol::ReceiveReport;

constexpr int kCeiling = 10'000'000;
constexpr std::uint16_t kUnknown = ReceiveReport::kUnknownDelay;

// A 200 ms report of a viewer that received `kbit_per_s` and 12 frames, lost `lost` of them.
ReceiveReport report(std::uint16_t delay_ms, int kbit_per_s = 10'000, std::uint16_t lost = 0,
                     std::uint16_t frames = 12) {
    return {.interval_ms = 200,
            .received_bytes = static_cast<std::uint32_t>(kbit_per_s / 8 * 200),
            .frames = frames,
            .frames_lost = lost,
            .queue_delay_ms = delay_ms};
}

struct Step {
    long at_ms;
    ReceiveReport report;
    int bitrate;  // expected after it
};

struct Case {
    const char* name;
    int ceiling;
    std::vector<Step> steps;
};

// Each case feeds its reports in order to a controller started at its ceiling and checks the
// bitrate after every one.
TEST(RateController, FollowsTheRules) {
    const std::vector<Case> cases = {
        {"a quiet way at the ceiling stays there",
         kCeiling,
         {{200, report(0), kCeiling}, {400, report(20), kCeiling}}},
        {"a building queue cuts, then waits 400 ms before the next cut",
         kCeiling,
         {{200, report(60), 8'500'000},
          {400, report(80), 8'500'000},
          {599, report(90), 8'500'000},
          {600, report(100), 7'225'000},
          {800, report(100), 7'225'000},
          {1000, report(100), 6'141'250}}},
        {"a receive rate below the bitrate takes the cut below the receive rate",
         kCeiling,
         {{200, report(0, 4'000), kCeiling}, {400, report(70, 4'000), 3'400'000}}},
        {"the receive rate is that of the last second, not of the last report",
         kCeiling,
         {{200, report(0, 2'000), kCeiling},
          {400, report(0, 2'000), kCeiling},
          {600, report(0, 2'000), kCeiling},
          {800, report(0, 2'000), kCeiling},
          {1000, report(0, 2'000), kCeiling},
          {1200, report(0, 8'000), kCeiling},
          // 0.85 x (3 x 2 + 2 x 8 Mbit/s) / 5
          {1400, report(55, 8'000), 3'740'000}}},
        {"growth waits a second after a cut, then 4 % a report up to the ceiling",
         kCeiling,
         {{200, report(60), 8'500'000},
          {400, report(0), 8'500'000},
          {1199, report(0), 8'500'000},
          {1200, report(0), 8'840'000},
          {1400, report(0), 9'193'600},
          {1600, report(0), 9'561'344},
          {1800, report(0), 9'943'798},
          {2000, report(0), kCeiling},
          {2200, report(0), kCeiling}}},
        {"between the thresholds the bitrate holds",
         kCeiling,
         {{200, report(60), 8'500'000},
          {1500, report(21), 8'500'000},
          {1700, report(49), 8'500'000}}},
        {"an unknown delay and an empty report hold",
         kCeiling,
         {{200, report(60), 8'500'000},
          {1500, report(kUnknown, 0, 0, 0), 8'500'000},
          {1700, report(0, 0, 0, 0), 8'500'000},
          {1900, report(kUnknown), 8'500'000}}},
        {"a few frames lost hold, a quarter lost cuts, every frame lost cuts",
         kCeiling,
         {{200, report(0, 10'000, 1), kCeiling},
          {400, report(0, 10'000, 3, 10), kCeiling},
          {600, report(0, 10'000, 4, 12), 8'500'000},
          // 0.85 x the last 800 ms: 3 reports of 10 Mbit/s and this empty one
          {1000, report(kUnknown, 0, 5, 0), 6'375'000}}},
        {"one frame lost is not a quarter even of two frames",
         kCeiling,
         {{200, report(0, 10'000, 1, 1), kCeiling}}},
        {"cuts stop at the floor, a fortieth of the ceiling",
         kCeiling,
         {{200, report(200, 10), 250'000}, {600, report(200, 10), 250'000}}},
        {"and never below 100 kbit/s", 1'000'000, {{200, report(200, 10), 100'000}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RateController controller(c.ceiling);
        const auto start = RateClock::time_point{} + 1h;
        for (const Step& step : c.steps) {
            const int bitrate =
                controller.on_report(step.report, start + std::chrono::milliseconds(step.at_ms));
            EXPECT_NEAR(bitrate, step.bitrate, 2) << "at " << step.at_ms << " ms";
        }
    }
}

// What the host sent decides which rate a cut starts from: a still screen sends far less than
// its bitrate, and a delay spike on the way must not take the bitrate down to what it sends.
TEST(RateController, ACutStartsFromTheReceiveRateOnlyWhereTheWayHoldsTheStreamBack) {
    struct Still {
        const char* name;
        int sent_kbit_per_s;
        int received_kbit_per_s;
        int bitrate;  // after a report of a 70 ms queue
    };
    const std::vector<Still> cases = {
        {"a still screen, all of it arriving", 200, 200, 8'500'000},
        {"a still screen, a little more arriving (cursor, headers)", 200, 230, 8'500'000},
        {"half of what is sent arriving", 8'000, 4'000, 3'400'000},
        {"just under nine tenths arriving", 8'000, 7'000, 5'950'000},
    };
    for (const Still& c : cases) {
        SCOPED_TRACE(c.name);
        RateController controller(kCeiling);
        const auto start = RateClock::time_point{} + 1h;
        const auto every_frame = std::chrono::microseconds(16'667);
        for (auto t = std::chrono::microseconds(0); t <= 1s; t += every_frame) {
            controller.sent(static_cast<std::size_t>(c.sent_kbit_per_s) * 1000 / 8 / 60, start + t);
            if (t >= 200ms && t.count() % 200'000 < every_frame.count() && t < 1s) {
                controller.on_report(report(0, c.received_kbit_per_s), start + t);
            }
        }
        EXPECT_EQ(controller.bitrate(), kCeiling);
        EXPECT_NEAR(controller.on_report(report(70, c.received_kbit_per_s), start + 1s), c.bitrate,
                    2);
    }
}

TEST(RateController, CountsItsCutsAndTheLowestBitrate) {
    RateController controller(kCeiling);
    const auto start = RateClock::time_point{} + 1h;
    controller.on_report(report(60), start + 200ms);
    controller.on_report(report(60), start + 600ms);
    controller.on_report(report(0), start + 2s);
    EXPECT_EQ(controller.cuts(), 2u);
    EXPECT_EQ(controller.lowest(), 7'225'000);
    EXPECT_EQ(controller.reports(), 3u);
    EXPECT_EQ(controller.bitrate(), 7'514'000);
}

// A link of `capacity` bytes a second behind a queue of `queue_limit` bytes (none: unbounded),
// fed by a 60 fps encoder that meets the controller's bitrate, with 5 % on top for headers and
// parity. The viewer reports every 200 ms; its queue delay is the least wait of a frame's first
// byte in the interval, as the least one-way delay above the uncongested one is.
struct LinkRun {
    std::vector<int> bitrates;         // after every report
    std::vector<double> delays_ms;     // the least wait of each interval
    std::vector<std::uint32_t> lost;   // frames lost in each interval
    std::vector<double> received_bps;  // each interval's
};

LinkRun run_link(double capacity, std::optional<double> queue_limit, int ceiling, int seconds) {
    RateController controller(ceiling);
    LinkRun run;
    const auto start = RateClock::time_point{} + 1h;
    constexpr double kStep = 0.001;  // s
    double queue = 0;
    double received = 0;
    double least_wait = 1e9;
    std::uint16_t frames = 0;
    std::uint16_t lost = 0;
    const int steps = seconds * 1000;
    for (int ms = 1; ms <= steps; ++ms) {
        if (ms % 50 == 0 || ms % 50 == 17 || ms % 50 == 34) {  // 60 frames a second
            const double frame = controller.bitrate() / 8.0 / 60.0 * 1.05;
            controller.sent(static_cast<std::size_t>(frame), start + std::chrono::milliseconds(ms));
            least_wait = std::min(least_wait, queue / capacity);
            if (queue_limit && queue + frame > *queue_limit) {
                ++lost;
                queue = *queue_limit;  // what fitted still goes through, but the frame is lost
            } else {
                queue += frame;
                ++frames;
            }
        }
        const double drained = std::min(queue, capacity * kStep);
        queue -= drained;
        received += drained;
        if (ms % kReceiveReportPeriodMs == 0) {
            const bool any = frames + lost > 0;
            const ReceiveReport report{.interval_ms = kReceiveReportPeriodMs,
                                       .received_bytes = static_cast<std::uint32_t>(received),
                                       .frames = frames,
                                       .frames_lost = lost,
                                       .queue_delay_ms = any ? static_cast<std::uint16_t>(std::min(
                                                                   least_wait * 1000.0, 65534.0))
                                                             : kUnknown};
            run.bitrates.push_back(
                controller.on_report(report, start + std::chrono::milliseconds(ms)));
            run.delays_ms.push_back(any ? least_wait * 1000.0 : 0);
            run.lost.push_back(lost);
            run.received_bps.push_back(received * 8.0 * 1000.0 / kReceiveReportPeriodMs);
            received = 0;
            least_wait = 1e9;
            frames = 0;
            lost = 0;
        }
    }
    return run;
}

template <typename T>
std::vector<T> last_seconds(const std::vector<T>& values, int seconds) {
    const std::size_t count = static_cast<std::size_t>(seconds) * 1000 / kReceiveReportPeriodMs;
    return {values.end() - static_cast<std::ptrdiff_t>(std::min(count, values.size())),
            values.end()};
}

double average(const std::vector<double>& values) {
    double sum = 0;
    for (double value : values) {
        sum += value;
    }
    return values.empty() ? 0 : sum / static_cast<double>(values.size());
}

struct LinkCase {
    const char* name;
    double capacity;  // bytes a second
    std::optional<double> queue_limit;
};

// A stream of 16 Mbit/s meets slower ways: after settling it uses most of the way, keeps the
// queue short, loses next to nothing, and swings within a band rather than from floor to
// ceiling.
TEST(RateController, SettlesNearTheCapacityOfABottleneck) {
    const std::vector<LinkCase> cases = {
        {"1 MB/s, unbounded queue", 1'000'000, std::nullopt},
        {"1 MB/s, 150 kB queue", 1'000'000, 150'000},
        {"1.6 MB/s, 150 kB queue", 1'600'000, 150'000},
        {"300 kB/s, 64 kB queue", 300'000, 64'000},
    };
    for (const LinkCase& c : cases) {
        SCOPED_TRACE(c.name);
        const LinkRun run = run_link(c.capacity, c.queue_limit, 16'000'000, 60);
        const auto bitrates = last_seconds(run.bitrates, 30);
        const auto delays = last_seconds(run.delays_ms, 30);
        const auto lost = last_seconds(run.lost, 30);
        const double capacity_bps = c.capacity * 8;
        const auto [low, high] = std::minmax_element(bitrates.begin(), bitrates.end());
        EXPECT_GE(*low, 0.5 * capacity_bps);
        EXPECT_LE(*high, 1.1 * capacity_bps);
        EXPECT_GE(average(last_seconds(run.received_bps, 30)), 0.75 * capacity_bps);
        EXPECT_LE(*std::max_element(delays.begin(), delays.end()), 150.0);
        std::uint32_t lost_frames = 0;
        for (auto frames : lost) {
            lost_frames += frames;
        }
        EXPECT_LE(lost_frames, 30u) << "of 1800";
    }
}

// A way wider than the stream never cuts it.
TEST(RateController, AWayWiderThanTheStreamKeepsTheCeiling) {
    const LinkRun run = run_link(3'000'000, 150'000, 16'000'000, 20);
    EXPECT_EQ(*std::min_element(run.bitrates.begin(), run.bitrates.end()), 16'000'000);
}

}  // namespace
}  // namespace kestrum::tools

namespace kestrum::tools {
namespace {

// Sends `frame` bytes as 1 kB datagrams from `start`, each when the pacer lets it go; returns
// when the last one went.
RateClock::time_point send_frame(SendPacer& pacer, std::size_t frame, RateClock::time_point start) {
    RateClock::time_point now = start;
    for (std::size_t sent = 0; sent < frame; sent += 1024) {
        now += pacer.take(1024, now);
    }
    return now;
}

double ms_between(RateClock::time_point from, RateClock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

TEST(SendPacer, LetsOrdinaryFramesGoAtOnceAndSpreadsAKeyFrameAtTwiceTheBitrate) {
    const auto start = RateClock::time_point{} + 1h;
    SendPacer pacer(3'000'000, start);  // 750 kB/s, a bucket of 16 kB
    EXPECT_EQ(send_frame(pacer, 6 * 1024, start), start);
    // A 150 kB key frame 100 ms later: the full bucket at once, the rest at 750 kB/s.
    const auto key_at = start + 100ms;
    EXPECT_NEAR(ms_between(key_at, send_frame(pacer, 150 * 1024, key_at)),
                (150.0 - 16) * 1024 / 750'000 * 1000, 2.0);

    // A long pause fills the bucket to its depth, not beyond.
    const auto later = start + 10s;
    EXPECT_EQ(send_frame(pacer, 16 * 1024, later), later);
    EXPECT_GT(pacer.take(1024, later), RateClock::duration{});

    // At 16 Mbit/s the bucket holds 20 ms at 4 MB/s: a 33 kB picture goes at once.
    SendPacer fast(16'000'000, start);
    EXPECT_EQ(send_frame(fast, 33 * 1024, start), start);
    // Lowered, the pace follows.
    const auto lowered_at = start + 1s;
    fast.set_bitrate(1'000'000, lowered_at);
    EXPECT_NEAR(ms_between(lowered_at, send_frame(fast, 66 * 1024, lowered_at)),
                (66.0 - 16) * 1024 / 250'000 * 1000, 2.0);
}

}  // namespace
}  // namespace kestrum::tools
