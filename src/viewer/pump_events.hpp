// The four sources the running session waits on, and the fair choice among them.
#pragma once

#include <asio.hpp>

#include <cstdint>
#include <optional>
#include <random>
#include <variant>

#include "protocol/buf.hpp"
#include "viewer/event_wait.hpp"
#include "viewer/input_queue.hpp"

namespace kestrum::viewer {

// The instant the tick was due; statistics periods are measured between due instants, so the
// time the loop takes to get round to a tick does not stretch or shrink them.
struct TickEvent {
    Clock::time_point due;
};
struct InputClosed {};
struct RelayPayload {
    protocol::Bytes bytes;
};
struct RelayClosed {};
struct Datagram {
    protocol::Bytes bytes;
};

using PumpEvent =
    std::variant<TickEvent, InputEvent, InputClosed, RelayPayload, RelayClosed, Datagram>;

// Hands out one event at a time from the tick, the input queue, the relay queue and the datagram
// queue. Each pass tests the sources from a randomly chosen one onwards, so a source that is
// always ready cannot starve the others; an item is taken out of its queue only when it is the
// event handed out. A closed datagram queue is dropped from the rotation: it has nothing more
// to give, and waiting on it must not keep the thread busy.
class PumpEvents {
  public:
    PumpEvents(Wakeup& wakeup, InputReceiver& input, BoundedQueue<protocol::Bytes>& relay,
               BoundedQueue<protocol::Bytes>& datagrams,
               Clock::duration tick_period = std::chrono::seconds(1))
        : wakeup_(wakeup),
          input_(input),
          relay_(relay),
          datagrams_(datagrams),
          tick_period_(tick_period),
          next_tick_(Clock::now()),
          random_(std::random_device{}()) {}

    asio::awaitable<PumpEvent> next() {
        for (;;) {
            std::optional<PumpEvent> event;
            std::size_t start =
                std::uniform_int_distribution<std::size_t>(0, kSources - 1)(random_);
            take_first_ready(start, kSources, [&](std::size_t source) {
                event = try_take(source);
                return event.has_value();
            });
            if (event) {
                co_return std::move(*event);
            }
            co_await wakeup_.wait_until(next_tick_);
            ++wakeups_;
        }
    }

    // When the next tick is due; the first is due as soon as the events exist.
    Clock::time_point next_tick_due() const { return next_tick_; }

    // How often the wait has been woken: lets tests see that an idle session sleeps.
    std::uint64_t wakeups() const { return wakeups_; }

  private:
    static constexpr std::size_t kSources = 4;

    std::optional<PumpEvent> try_take(std::size_t source) {
        switch (source) {
            case 0:
                return take_tick();
            case 1:
                return take_input();
            case 2:
                return take_relay();
            default:
                return take_datagram();
        }
    }

    std::optional<PumpEvent> take_tick() {
        auto now = Clock::now();
        if (now < next_tick_) {
            return std::nullopt;
        }
        auto due = next_tick_;
        next_tick_ += tick_period_;
        if (next_tick_ < now) {
            next_tick_ = now;  // fell far behind: one catch-up tick, not a burst
        }
        return TickEvent{due};
    }

    std::optional<PumpEvent> take_input() {
        if (auto event = input_.try_next()) {
            return *event;
        }
        if (input_.finished()) {
            return InputClosed{};
        }
        return std::nullopt;
    }

    std::optional<PumpEvent> take_relay() {
        if (auto payload = relay_.try_pop()) {
            return RelayPayload{std::move(*payload)};
        }
        if (relay_.finished()) {
            return RelayClosed{};
        }
        return std::nullopt;
    }

    std::optional<PumpEvent> take_datagram() {
        if (!datagrams_open_) {
            return std::nullopt;
        }
        if (auto datagram = datagrams_.try_pop()) {
            return Datagram{std::move(*datagram)};
        }
        if (datagrams_.finished()) {
            datagrams_open_ = false;
        }
        return std::nullopt;
    }

    Wakeup& wakeup_;
    InputReceiver& input_;
    BoundedQueue<protocol::Bytes>& relay_;
    BoundedQueue<protocol::Bytes>& datagrams_;
    Clock::duration tick_period_;
    Clock::time_point next_tick_;
    bool datagrams_open_ = true;
    std::minstd_rand random_;
    std::uint64_t wakeups_ = 0;
};

}  // namespace kestrum::viewer
