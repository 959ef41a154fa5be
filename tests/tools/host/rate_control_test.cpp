#include "rate_control.hpp"

#include <algorithm>
#include <cmath>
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
        // The first key frame through a slow way: datagrams with a queue delay, no frame yet
        // (and, with no record of what was sent, the way taken as holding the stream back).
        {"a queue with no frame ended cuts from the receive rate",
         kCeiling,
         {{200, report(30, 2'300, 0, 0), kCeiling}, {400, report(270, 2'300, 0, 0), 1'951'600}}},
        {"a queue longer than 300 ms cuts deeper, so that it drains within two seconds",
         kCeiling,
         {{200, report(300), 8'500'000},
          // 1 - 400 / 2000
          {600, report(400), 6'800'000},
          // a quarter at most
          {1000, report(2'800), 1'700'000}}},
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

// The pacing follows what the encoder makes where that is more than the bitrate, so that the
// host holds back bursts and not the stream; key frames do not count.
TEST(RateController, PacesFromTheBitrateOrWhatTheEncoderMakesWhereThatIsMore) {
    RateController controller(kCeiling);
    const auto start = RateClock::time_point{} + 1h;
    EXPECT_EQ(controller.pacing_rate(start), kCeiling);
    controller.on_report(report(200, 10), start);  // down to the floor, 250 kbit/s
    ASSERT_EQ(controller.bitrate(), 250'000);
    for (int ms = 0; ms <= 1000; ms += 20) {  // 816 kbit/s in 51 frames, and key frames
        controller.encoded(800'000 / 8 / 50, false, start + std::chrono::milliseconds(ms));
        controller.encoded(150'000, true, start + std::chrono::milliseconds(ms));
    }
    EXPECT_NEAR(controller.pacing_rate(start + 1s), 0.75 * 816'000, 1);
    EXPECT_EQ(controller.pacing_rate(start + 3s), 250'000);  // nothing made lately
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

// From `at_ms` on, every datagram takes `added_ms` longer on the way (a route that changed for
// good); the viewer's window keeps the shorter route's least for 30 s, so its reports read the
// change as a queue that long.
struct RouteChange {
    int at_ms = 0;
    double added_ms = 0;
};

// From `at_ms` on, the link carries `capacity` bytes a second (none: as before).
struct Widening {
    int at_ms = 0;
    std::optional<double> capacity;
};

LinkRun run_link(double capacity, std::optional<double> queue_limit, int ceiling, int seconds,
                 RouteChange route = {}, Widening widening = {}) {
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
        if (widening.capacity && ms == widening.at_ms) {
            capacity = *widening.capacity;
        }
        const double drained = std::min(queue, capacity * kStep);
        queue -= drained;
        received += drained;
        if (ms % kReceiveReportPeriodMs == 0) {
            const bool any = frames + lost > 0;
            double reported_wait = least_wait;
            if (route.added_ms > 0 && ms >= route.at_ms && ms < route.at_ms + 30'000) {
                reported_wait += route.added_ms / 1000.0;
            }
            const ReceiveReport report{.interval_ms = kReceiveReportPeriodMs,
                                       .received_bytes = static_cast<std::uint32_t>(received),
                                       .frames = frames,
                                       .frames_lost = lost,
                                       .queue_delay_ms = any ? static_cast<std::uint16_t>(std::min(
                                                                   reported_wait * 1000.0, 65534.0))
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

// Reports every 200 ms of 12 frames each from 1 s on, with a stream of 10 Mbit/s sent all along.
struct LossStep {
    std::uint16_t lost;
    int received_kbit_per_s;
};

int after_losses(const std::vector<LossStep>& steps) {
    RateController controller(kCeiling);
    const auto start = RateClock::time_point{} + 1h;
    auto now = start;
    const auto send_until = [&](RateClock::time_point until) {
        for (; now < until; now += 20ms) {
            controller.sent(10'000'000 / 8 / 50, now);
        }
    };
    send_until(start + 1s);
    for (const LossStep& step : steps) {
        send_until(now + 200ms);
        controller.on_report(report(0, step.received_kbit_per_s, step.lost, 12 - step.lost), now);
    }
    return controller.bitrate();
}

// A link that fades now and then for 60 ms loses four frames of a 200 ms report, and cutting
// would not make the next fade smaller; frames lost to a way that holds the stream back, or a
// quarter lost for a second, still cut.
TEST(RateController, CutsForLostFramesOnlyWhereTheWayIsTheLimit) {
    struct LossCase {
        const char* name;
        std::vector<LossStep> steps;  // after a clean second
        int bitrate;
    };
    const LossStep clean{0, 10'000};
    const LossStep fade{4, 8'500};
    const std::vector<LossCase> cases = {
        {"a fade now and then", {fade, clean, clean, fade, clean}, kCeiling},
        {"two fades in a second", {fade, clean, fade, clean}, kCeiling},
        {"a fade that takes most of a report's bytes", {{4, 2'000}}, kCeiling},
        // 0.85 x the last second's 6.8 Mbit/s, two thirds of what was sent
        {"frames lost where the way holds the stream back", {{4, 2'000}, {4, 2'000}}, 5'780'000},
        // 0.85 x the last second's 9.68 Mbit/s
        {"a quarter lost over a second",
         {{4, 9'600}, {4, 9'600}, {4, 9'600}, {4, 9'600}},
         8'228'000},
    };
    for (const LossCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<LossStep> steps(4, clean);
        steps.insert(steps.end(), c.steps.begin(), c.steps.end());
        EXPECT_NEAR(after_losses(steps), c.bitrate, 2);
    }
}

// A way that was slow (a download beside the stream) and is wide again: the bitrate grows
// back to the ceiling in a few seconds, and on a way that stays slow it keeps near its
// capacity (SettlesNearTheCapacityOfABottleneck).
TEST(RateController, GrowsBackQuicklyOnceTheWayIsWideAgain) {
    struct WideningCase {
        const char* name;
        double capacity;  // bytes a second, for the first 20 s
        int most_ms;      // until the ceiling after that
    };
    const std::vector<WideningCase> cases = {
        {"from 300 kB/s", 300'000, 6'000},
        {"from 1 MB/s", 1'000'000, 4'000},
    };
    for (const WideningCase& c : cases) {
        SCOPED_TRACE(c.name);
        constexpr int kWider = 20'000;
        const LinkRun run = run_link(c.capacity, 150'000, 16'000'000, 40, {}, {kWider, 3'000'000});
        const auto first = static_cast<std::size_t>(kWider / kReceiveReportPeriodMs);
        const auto back = std::find(run.bitrates.begin() + first, run.bitrates.end(), 16'000'000);
        ASSERT_NE(back, run.bitrates.end());
        EXPECT_LE((back - run.bitrates.begin() - static_cast<std::ptrdiff_t>(first)) *
                      kReceiveReportPeriodMs,
                  c.most_ms);
    }
}

// A route 140 ms longer for good reads as a 140 ms queue until the viewer's window forgets the
// shorter one. Cuts do not move it, so after a few of them the controller takes it as the way's
// own and grows back, rather than sitting at the floor for 30 s; the queue the stream makes
// on the longer route still cuts.
TEST(RateController, TakesADelayThatCutsDoNotMoveAsTheWaysOwn) {
    constexpr int kChange = 5'000;
    const LinkRun run = run_link(3'000'000, 150'000, 16'000'000, 60, {kChange, 140});
    const auto report_at = [](int ms) {
        return static_cast<std::size_t>(ms / kReceiveReportPeriodMs) - 1;
    };
    EXPECT_EQ(run.bitrates[report_at(kChange) - 1], 16'000'000);
    const auto after = std::vector<int>(run.bitrates.begin() + report_at(kChange),
                                        run.bitrates.begin() + report_at(kChange + 30'000));
    EXPECT_GE(*std::min_element(after.begin(), after.end()), 8'000'000);
    EXPECT_EQ(run.bitrates[report_at(kChange + 5'000)], 16'000'000);
    EXPECT_EQ(run.bitrates.back(), 16'000'000);

    // Over a bottleneck the longer route leaves the queue the stream builds there to the cuts.
    const LinkRun slow = run_link(1'000'000, 150'000, 16'000'000, 60, {20'000, 140});
    const auto bitrates = last_seconds(slow.bitrates, 30);
    EXPECT_LE(*std::max_element(bitrates.begin(), bitrates.end()), 1.1 * 8'000'000);
    const auto delays = last_seconds(slow.delays_ms, 30);
    EXPECT_LE(*std::max_element(delays.begin(), delays.end()), 150.0);
    // And it is not taken for a queue there either, also where it comes while the stream's own
    // queue drains.
    EXPECT_GE(*std::min_element(slow.bitrates.begin() + report_at(20'000 + 2'000),
                                slow.bitrates.begin() + report_at(20'000 + 30'000)),
              0.4 * 8'000'000);
}

// A standing delay is taken only where it holds through the cuts with nothing lost and what
// was sent arriving, and it goes once the viewer reads less.
TEST(RateController, KeepsCuttingADelayThatMovesOrComesWithAWayThatHoldsBack) {
    struct Run {
        const char* name;
        std::vector<std::uint16_t> delays;  // one report each 200 ms
        int received_kbit_per_s;            // 10 Mbit/s sent throughout
        std::uint16_t lost;
        std::uint16_t standing;  // taken after the last report
    };
    const std::vector<Run> runs = {
        {"flat", {140, 140, 145, 138, 141}, 10'000, 0, 138},
        {"one report short of 800 ms", {140, 140, 140, 140}, 10'000, 0, 0},
        {"moving by more than 20 ms", {140, 120, 160, 140, 140}, 10'000, 0, 0},
        {"frames lost on the way", {140, 140, 140, 140, 140}, 10'000, 1, 0},
        {"the way holding back", {140, 140, 140, 140, 140}, 8'000, 0, 0},
        {"a queue that drains below the threshold", {140, 140, 40, 140, 140, 140}, 10'000, 0, 0},
    };
    for (const Run& r : runs) {
        SCOPED_TRACE(r.name);
        RateController controller(kCeiling);
        const auto start = RateClock::time_point{} + 1h;
        for (int ms = 0; ms <= 1000; ms += 20) {
            controller.sent(10'000'000 / 8 / 50, start + std::chrono::milliseconds(ms));
        }
        auto now = start + 1s;
        for (std::size_t i = 0; i < r.delays.size(); ++i) {
            controller.on_report(report(r.delays[i], r.received_kbit_per_s, r.lost), now);
            now += 200ms;
            for (int ms = 20; ms <= 200; ms += 20) {
                controller.sent(10'000'000 / 8 / 50, now - 200ms + std::chrono::milliseconds(ms));
            }
        }
        EXPECT_EQ(controller.standing_delay(), r.standing);
    }

    RateController controller(kCeiling);
    const auto start = RateClock::time_point{} + 1h;
    for (int ms = 0; ms <= 1000; ms += 20) {
        controller.sent(10'000'000 / 8 / 50, start + std::chrono::milliseconds(ms));
    }
    for (int i = 0; i < 5; ++i) {
        controller.on_report(report(140), start + 200ms + i * 200ms);
    }
    ASSERT_EQ(controller.standing_delay(), 140);
    const int bitrate = controller.bitrate();
    // A queue on top of the longer route cuts.
    EXPECT_LT(controller.on_report(report(200), start + 2s), bitrate);
    // The viewer's window forgets the shorter route: the standing delay goes with it.
    controller.on_report(report(3), start + 3s);
    EXPECT_EQ(controller.standing_delay(), 3);
    controller.on_report(report(0), start + 3200ms);
    EXPECT_EQ(controller.standing_delay(), 0);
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

namespace kestrum::tools {
namespace {

// Ticks at 60 a second for `seconds`, taking a picture of `picture` bytes at every tick the
// budget allows; returns the pictures taken.
int pictures_taken(FrameBudget& budget, RateClock::time_point start, double seconds,
                   std::size_t picture) {
    int taken = 0;
    const auto tick = std::chrono::duration_cast<RateClock::duration>(1s) / 60;
    const long ticks = std::lround(seconds * 60);
    for (long i = 0; i < ticks; ++i) {
        const auto now = start + i * tick;
        if (budget.allows(now)) {
            budget.spent(picture, now);
            ++taken;
        }
    }
    return taken;
}

TEST(FrameBudget, AnEncoderAboveItsBitrateSendsFewerPicturesAtTheBitrate) {
    const auto start = RateClock::time_point{} + 1h;
    struct Stream {
        int bitrate;
        std::size_t picture;
        double pictures_a_second;
    };
    for (const Stream& c : {
             Stream{16'000'000, 33'000, 60},  // an encoder that meets its bitrate: every picture
             Stream{2'000'000, 4'000, 60},    // smaller than it may be: every picture
             Stream{1'000'000, 5'000, 25},    // a floor of 2.4 Mbit/s at 1 Mbit/s
             Stream{400'000, 5'000, 10},
         }) {
        SCOPED_TRACE(c.bitrate);
        FrameBudget budget(c.bitrate, start);
        pictures_taken(budget, start, 2, c.picture);  // the first depth goes at once
        const int taken = pictures_taken(budget, start + 2s, 10, c.picture);
        EXPECT_NEAR(taken / 10.0, c.pictures_a_second, 0.5);
    }
}

TEST(FrameBudget, AKeyFrameHoldsPicturesBackOnlyWhereTheBitrateCannotCarryIt) {
    const auto start = RateClock::time_point{} + 1h;
    const auto tick = std::chrono::duration_cast<RateClock::duration>(1s) / 60;
    // At 16 Mbit/s the bucket of 500 kB takes a 150 kB key frame and the pictures after it.
    FrameBudget wide(16'000'000, start);
    wide.spent(150'000, start);
    EXPECT_EQ(pictures_taken(wide, start + tick, 1, 33'000), 60);

    // At 1 Mbit/s (125 kB/s, a bucket of 31 kB) it holds the next picture back until it is
    // paid for, some 0.95 s.
    FrameBudget narrow(1'000'000, start);
    narrow.spent(150'000, start);
    EXPECT_FALSE(narrow.allows(start + 900ms));
    EXPECT_TRUE(narrow.allows(start + 1s));

    // A lower bitrate takes effect at once, and what is held stays within the new depth.
    FrameBudget lowered(16'000'000, start);
    lowered.set_bitrate(1'000'000, start + 1s);
    lowered.spent(150'000, start + 1s);
    EXPECT_FALSE(lowered.allows(start + 1900ms));
    EXPECT_TRUE(lowered.allows(start + 2s));
}

}  // namespace
}  // namespace kestrum::tools
