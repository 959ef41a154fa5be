// The Linux viewer window's loop of ticks and events, on a clock the test moves: input that
// arrives while ticks take longer than their period is still handled between them.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "viewer/ui_loop_sdl.hpp"

namespace kestrum::viewer {
namespace {

constexpr std::uint32_t kPeriodMs = 16;

// A clock, a tick that costs `tick_ms` of it, and one event that arrives during the first tick.
// The loop ends after `ticks` ticks; `steps` records what it did, in order.
struct LoopRun {
    std::uint64_t clock = 1000;
    std::uint64_t tick_ms = 0;
    int ticks = 0;
    int ticks_to_run = 5;
    bool event_waiting = false;
    std::vector<std::string> steps;

    void run() {
        run_ui_loop(
            kPeriodMs, [this] { return clock; },
            [this] {
                ++ticks;
                clock += tick_ms;
                if (ticks == 1) {
                    event_waiting = true;
                }
                steps.push_back("tick");
            },
            [this](int timeout_ms) {
                if (event_waiting) {
                    event_waiting = false;
                    steps.push_back("event");
                    return;
                }
                steps.push_back("wait " + std::to_string(timeout_ms));
                clock += static_cast<std::uint64_t>(timeout_ms);
            },
            [this] { return ticks >= ticks_to_run; });
    }
};

TEST(UiLoop, EventsBetweenTicksThatTakeLongerThanTheirPeriod) {
    LoopRun loop;
    loop.tick_ms = 50;
    loop.run();
    // Every tick is late for the next one, so nothing waits; the event that came during the
    // first tick is handled right after it, not after the ticks stop.
    EXPECT_EQ(loop.steps, (std::vector<std::string>{"wait 16", "tick", "event", "tick", "wait 0",
                                                    "tick", "wait 0", "tick", "wait 0", "tick"}));
}

TEST(UiLoop, WaitsForEventsUntilTheNextTick) {
    LoopRun loop;
    loop.tick_ms = 4;
    loop.ticks_to_run = 3;
    loop.run();
    // A tick of 4 ms leaves 12 ms of the period to wait in; the event is handled at once.
    EXPECT_EQ(loop.steps, (std::vector<std::string>{"wait 16", "tick", "event", "wait 12", "tick",
                                                    "wait 12", "tick"}));
}

}  // namespace
}  // namespace kestrum::viewer
