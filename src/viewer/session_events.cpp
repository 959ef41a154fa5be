#include "viewer/session_events.hpp"

#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/use_awaitable.hpp>

// GCC 12 mistakes the recycling allocator of Asio's coroutine frames for a new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrum::viewer {
namespace {

// A producer's eof travels through the queue as an item, so it is received after all that was sent
// before it. Any other error means that a receive ended without an item.
bool is_end(std::error_code error) {
    return error == asio::error::eof;
}

}  // namespace

protocol::Bytes DatagramBuffers::take() {
    if (free_.empty()) {
        return {};
    }
    protocol::Bytes buffer = std::move(free_.back());
    free_.pop_back();
    // Clearing drops the bytes but keeps the capacity, which is what saves the next datagram its
    // allocation.
    buffer.clear();
    return buffer;
}

void DatagramBuffers::give_back(protocol::Bytes buffer) {
    // With 64 buffers already kept, a further one is freed on return instead of stored.
    if (free_.size() < kDatagramQueueCapacity) {
        free_.push_back(std::move(buffer));
    }
}

// The count wraps to 0 after 2^32 ms, about 49.7 days, so a later reading can be smaller than an
// earlier one.
std::uint32_t now_ms() {
    static const auto reference = Clock::now();
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - reference);
    return static_cast<std::uint32_t>(elapsed.count());
}

SessionEvents::SessionEvents(asio::any_io_executor executor, InputListener input,
                             std::shared_ptr<ByteQueue> relay,
                             std::shared_ptr<DatagramQueue> datagrams, Clock::duration tick_period)
    : input_(std::move(input)),
      relay_(std::move(relay)),
      datagrams_(std::move(datagrams)),
      timer_(executor),
      tick_alarm_(std::make_shared<TickAlarm>(executor, 1)),
      tick_period_(tick_period),
      next_tick_(Clock::now()),
      random_(std::random_device{}()) {
    arm_tick();
}

// Cancelling completes the sends that wait for room; closing refuses the later ones.
SessionEvents::~SessionEvents() {
    relay_->cancel();
    relay_->close();
    datagrams_->cancel();
    datagrams_->close();
}

asio::awaitable<desk::SessionEvent> SessionEvents::next() {
    for (;;) {
        const std::size_t start =
            std::uniform_int_distribution<std::size_t>(0, kSources - 1)(random_);
        for (std::size_t offset = 0; offset < kSources; ++offset) {
            if (auto event = take((start + offset) % kSources)) {
                // The payload is stamped here rather than on receipt, because it may have sat in
                // the queue or in held_ for a while.
                if (auto* payload = std::get_if<desk::RelayPayload>(&*event)) {
                    payload->now_ms = now_ms();
                }
                co_return std::move(*event);
            }
        }
        ++waits_;
        co_await wait_for_any();
    }
}

std::optional<desk::SessionEvent> SessionEvents::take_input() {
    return take(kInput);
}

std::optional<desk::SessionEvent> SessionEvents::take(std::size_t source) {
    if (held_[source]) {
        auto event = std::move(held_[source]);
        held_[source].reset();
        return event;
    }
    std::optional<desk::SessionEvent> event;
    switch (source) {
        case kTick:
            return take_tick();
        case kInput:
            input_.channel().try_receive([&](std::error_code error, InputEvent input) {
                event = input_event(error, input);
            });
            break;
        case kRelay:
            relay_->try_receive([&](std::error_code error, protocol::Bytes bytes) {
                event = relay_event(error, std::move(bytes));
            });
            break;
        default:
            if (!datagrams_ended_) {
                datagrams_->try_receive(
                    [&](std::error_code error, protocol::Bytes bytes, std::uint32_t arrival_ms) {
                        event = datagram_event(error, std::move(bytes), arrival_ms);
                    });
            }
            break;
    }
    return event;
}

std::optional<desk::SessionEvent> SessionEvents::take_tick() {
    const auto now = Clock::now();
    if (now < next_tick_) {
        return std::nullopt;
    }
    // With a period of 1 s, a tick due at 10 s but taken at 13.5 s reports 10 s as its due time.
    // The next would be 11 s, already past, so it becomes 13.5 s, and the one after that 14.5 s.
    const auto due = next_tick_;
    next_tick_ += tick_period_;
    if (next_tick_ < now) {
        next_tick_ = now;  // fell far behind: one catch-up tick, not a burst
    }
    arm_tick();
    return desk::Tick{due, now_ms()};
}

// The alarm outlives the events if need be: a cancelled wait's handler still runs afterwards.
void SessionEvents::arm_tick() {
    tick_alarm_->try_receive([](std::error_code, bool) {});  // a wake-up for the tick just taken
    // Setting the expiry cancels a wait still pending, whose handler then gets an error and sends
    // nothing. A stale wake-up would cost just one more pass, since take_tick goes by the clock.
    timer_.expires_at(next_tick_);
    timer_.async_wait([alarm = tick_alarm_](std::error_code error) {
        if (!error) {
            alarm->try_send(std::error_code{}, true);
        }
    });
}

// Not `||` of the four waits: it keeps only the winner's result, and a receive that completed
// in the same turn would lose its item. The group hands over every result, so nothing is lost.
asio::awaitable<void> SessionEvents::wait_for_any() {
    auto [order, alarm_error, alarm, input_error, input, relay_error, payload, datagram_error,
          datagram, arrival_ms] =
        co_await asio::experimental::make_parallel_group(
            tick_alarm_->async_receive(asio::experimental::deferred),
            input_.channel().async_receive(asio::experimental::deferred),
            relay_->async_receive(asio::experimental::deferred),
            datagrams_->async_receive(asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    (void)alarm_error;  // a tick that is due is found by take_tick
    (void)alarm;
    held_[kInput] = input_event(input_error, std::move(input));
    held_[kRelay] = relay_event(relay_error, std::move(payload));
    held_[kDatagrams] = datagram_event(datagram_error, std::move(datagram), arrival_ms);
}

std::optional<desk::SessionEvent> SessionEvents::input_event(std::error_code error,
                                                             InputEvent event) {
    if (!error) {
        return desk::Input{event};
    }
    if (is_end(error)) {
        return desk::InputClosed{};
    }
    return std::nullopt;  // the wait was cancelled: nothing was taken
}

std::optional<desk::SessionEvent> SessionEvents::relay_event(std::error_code error,
                                                             protocol::Bytes bytes) {
    if (!error) {
        return desk::RelayPayload{std::move(bytes)};
    }
    if (is_end(error)) {
        return desk::RelayClosed{};
    }
    return std::nullopt;
}

std::optional<desk::SessionEvent> SessionEvents::datagram_event(std::error_code error,
                                                                protocol::Bytes bytes,
                                                                std::uint32_t arrival_ms) {
    if (!error) {
        return desk::Datagram{std::move(bytes), arrival_ms};
    }
    if (is_end(error)) {
        datagrams_ended_ = true;
    }
    return std::nullopt;
}

}  // namespace kestrum::viewer
