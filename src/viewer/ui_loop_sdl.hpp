#pragma once

#include <algorithm>
#include <cstdint>

namespace kestrum::viewer {

// The window's loop: a tick every `period_ms` and, between ticks, the events. After every tick
// the events that have arrived are handled before the next tick, also when the tick took longer
// than the period: presenting a picture can take that long on a loaded machine without a GPU,
// and input must not wait behind ticks for as long as that lasts.
//
// `now()` reads a millisecond clock; `wait_and_handle(timeout_ms)` waits up to timeout_ms for an
// event (not at all for 0) and handles every event that has arrived; `closed()` ends the loop.
template <typename Now, typename Tick, typename WaitAndHandle, typename Closed>
void run_ui_loop(std::uint32_t period_ms, Now now, Tick tick, WaitAndHandle wait_and_handle,
                 Closed closed) {
    std::uint64_t next_tick = now() + period_ms;
    while (!closed()) {
        const std::uint64_t before = now();
        if (before >= next_tick) {
            tick();
            // Ticks missed while busy are not made up.
            next_tick = std::max(next_tick + period_ms, before + 1);
            if (closed()) {
                break;
            }
        }
        const std::uint64_t after = now();
        wait_and_handle(after < next_tick ? static_cast<int>(next_tick - after) : 0);
    }
}

}  // namespace kestrum::viewer
