/*
 * Drives PumpEvents, which merges user input, relay payloads, datagrams and a periodic tick into
 * one awaited stream, on a real io_context. Producer coroutines fill the two bounded queues while
 * a taking coroutine awaits next() until it has enough events or a time limit passes, and the
 * tests then check kinds and order. The queues and the input notification share one Wakeup.
 * Spawned producers do nothing until the context runs, so their first push happens inside take().
 */
#include "viewer/pump_events.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace kestrum::viewer {
namespace {

using namespace std::chrono_literals;
using protocol::Bytes;

// Two bytes, high one first, keep numbers up to 65535 apart: 300 becomes {1, 44}, and number_of()
// gives 1 * 256 + 44 = 300 again. A single byte would repeat after 256 items and hide a
// reordering.
Bytes numbered(int n) {
    return Bytes{static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}
int number_of(const Bytes& bytes) {
    return bytes[0] << 8 | bytes[1];
}

// The pump's four sources with a real input queue and two producer tasks.
struct Sources {
    asio::io_context io;
    Wakeup wakeup{io.get_executor()};
    std::pair<InputSender, InputReceiver> input = make_input_queue();
    std::shared_ptr<BoundedQueue<Bytes>> relay =
        std::make_shared<BoundedQueue<Bytes>>(io.get_executor(), 32, wakeup);
    std::shared_ptr<BoundedQueue<Bytes>> datagrams =
        std::make_shared<BoundedQueue<Bytes>>(io.get_executor(), 64, wakeup);
    // Filled in the constructor body and declared last, so it is destroyed before the wakeup its
    // callback uses. The callback holds `this`, so a Sources must stay where it was built.
    std::optional<InputReceiver::Notification> notification;

    explicit Sources() {
        notification.emplace(
            input.second.notify_on(io.get_executor(), [this] { wakeup.notify(); }));
    }

    void produce(std::shared_ptr<BoundedQueue<Bytes>> queue, int count, bool close_after) {
        asio::co_spawn(
            io,
            [queue, count, close_after]() -> asio::awaitable<void> {
                for (int i = 0; i < count; ++i) {
                    auto item = numbered(i);
                    bool queued = co_await queue->push(std::move(item));
                    // A refused push ends the producer early, and then close_after has no effect.
                    if (!queued) {
                        co_return;
                    }
                }
                if (close_after) {
                    queue->close();
                }
            },
            asio::detached);
    }

    // Takes `count` events (or until `until` says stop) on the runtime and returns them.
    std::vector<PumpEvent> take(PumpEvents& events, std::size_t count,
                                std::chrono::milliseconds limit = 5s) {
        std::vector<PumpEvent> taken;
        // The coroutine refers to this call's locals and may still be suspended when the limit
        // passes, so io must not be run again after take() returns.
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                while (taken.size() < count) {
                    taken.push_back(co_await events.next());
                }
                // Producers may still have items to push, which would keep run_for() going until
                // the limit. Stopping the context returns as soon as the count is reached.
                io.stop();
            },
            asio::detached);
        io.run_for(limit);
        return taken;
    }
};

template <class T>
std::size_t count_of(const std::vector<PumpEvent>& events) {
    return std::count_if(events.begin(), events.end(),
                         [](const PumpEvent& e) { return std::holds_alternative<T>(e); });
}

TEST(PumpEvents, BusyQueuesDoNotStarveInputAndNothingIsLostOrReordered) {
    Sources sources;
    PumpEvents events(sources.wakeup, sources.input.second, *sources.relay, *sources.datagrams, 1h);
    sources.produce(sources.relay, 2000, false);
    sources.produce(sources.datagrams, 2000, false);
    std::thread ui([&] {
        for (int i = 0; i < 50; ++i) {
            sources.input.first.send(protocol::Key{static_cast<std::uint16_t>(i), 0});
        }
    });
    // Joining first means all 50 keys are waiting before the first event is taken, so they compete
    // with both queues from the start.
    ui.join();

    auto taken = sources.take(events, 400);
    ASSERT_EQ(taken.size(), 400u);

    int next_key = 0, next_relay = 0, next_datagram = 0;
    for (const auto& event : taken) {
        if (auto* input = std::get_if<InputEvent>(&event)) {
            EXPECT_EQ(std::get<protocol::Key>(*input).scan, next_key++);
        } else if (auto* relay = std::get_if<RelayPayload>(&event)) {
            EXPECT_EQ(number_of(relay->bytes), next_relay++);
        } else if (auto* datagram = std::get_if<Datagram>(&event)) {
            EXPECT_EQ(number_of(datagram->bytes), next_datagram++);
        }
    }
    // With two queues that never run dry, every key still got through among the first 400
    // events, and both queues were served throughout.
    EXPECT_EQ(next_key, 50);
    // Taking off 50 keys and one tick leaves 349 events for the two queues, so neither may take
    // nearly all of them.
    EXPECT_GT(next_relay, 100);
    EXPECT_GT(next_datagram, 100);
    EXPECT_EQ(count_of<TickEvent>(taken), 1u);  // the first tick is due at once
}

TEST(PumpEvents, ClosedQueuesReportTheirItemsFirstThenTheirEnd) {
    Sources sources;
    PumpEvents events(sources.wakeup, sources.input.second, *sources.relay, *sources.datagrams, 1h);
    sources.produce(sources.relay, 3, true);
    sources.produce(sources.datagrams, 3, true);
    // One pointer event is queued, then the block below moves the sender into a local that dies at
    // once, which ends the input.
    sources.input.first.send(protocol::Pointer{1, 2, 1, 0});
    { auto closing = std::move(sources.input.first); }

    // Fewer than 100 events are expected, so this runs for the full 500 ms and would also catch
    // surplus items.
    auto taken = sources.take(events, 100, 500ms);
    std::size_t relay_items = 0;
    bool relay_closed = false, input_closed = false;
    for (const auto& event : taken) {
        if (std::holds_alternative<RelayPayload>(event)) {
            EXPECT_FALSE(relay_closed);
            ++relay_items;
        }
        relay_closed |= std::holds_alternative<RelayClosed>(event);
        input_closed |= std::holds_alternative<InputClosed>(event);
    }
    EXPECT_EQ(relay_items, 3u);
    EXPECT_EQ(count_of<Datagram>(taken), 3u);  // a closed datagram queue then goes quiet
    EXPECT_EQ(count_of<InputEvent>(taken), 1u);
    EXPECT_TRUE(relay_closed);
    EXPECT_TRUE(input_closed);
}

TEST(PumpEvents, AClosedDatagramQueueLeavesAnIdleSessionAsleep) {
    Sources sources;
    PumpEvents events(sources.wakeup, sources.input.second, *sources.relay, *sources.datagrams, 1h);
    sources.datagrams->close();

    auto taken = sources.take(events, 2, 300ms);
    ASSERT_EQ(taken.size(), 1u);  // the first tick; then nothing is due for an hour
    EXPECT_TRUE(std::holds_alternative<TickEvent>(taken[0]));
    // A pump that kept spinning on the closed queue would still return one event, but its wakeup
    // count would climb.
    EXPECT_LE(events.wakeups(), 2u);
}

TEST(PumpEvents, TicksCarryTheirScheduleHoweverLateTheyAreTaken) {
    Sources sources;
    PumpEvents events(sources.wakeup, sources.input.second, *sources.relay, *sources.datagrams,
                      20ms);
    auto first_due = events.next_tick_due();
    std::vector<Clock::time_point> dues;
    asio::co_spawn(
        sources.io,
        [&]() -> asio::awaitable<void> {
            while (dues.size() < 4) {
                auto event = co_await events.next();
                dues.push_back(std::get<TickEvent>(event).due);
                // Blocks the only thread for 3, 6, 9 and then 12 ms, so ticks are taken late.
                // Their due times must still be 0, 20, 40 and 60 ms after the first, without the
                // delays adding up.
                std::this_thread::sleep_for(std::chrono::milliseconds(3 * dues.size()));
            }
        },
        asio::detached);
    sources.io.run_for(2s);
    ASSERT_EQ(dues.size(), 4u);
    for (std::size_t i = 0; i < dues.size(); ++i) {
        EXPECT_EQ(dues[i] - first_due, i * 20ms);
    }
}

}  // namespace
}  // namespace kestrum::viewer
