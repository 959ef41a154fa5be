#include "viewer/session_events.hpp"

#include <gtest/gtest.h>

#include <asio.hpp>

#include <thread>

#include "link/use_result.hpp"

namespace kestrum::viewer {
namespace {

using namespace std::chrono_literals;
using protocol::Bytes;

// Stores the low 16 bits, high byte first, so numbers from 0 to 65535 survive the round trip: 300
// becomes 0x01, 0x2C, and number_of gives 1 * 256 + 44 = 300.
Bytes numbered(int n) {
    return Bytes{static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}
int number_of(const Bytes& bytes) {
    return bytes[0] << 8 | bytes[1];
}

// The pump's four sources with a real input queue and two producer tasks.
struct Sources {
    asio::io_context io;
    std::pair<InputSender, InputReceiver> input = make_input_queue();
    std::shared_ptr<ByteQueue> relay =
        std::make_shared<ByteQueue>(io.get_executor(), kRelayQueueCapacity);
    std::shared_ptr<DatagramQueue> datagrams =
        std::make_shared<DatagramQueue>(io.get_executor(), kDatagramQueueCapacity);

    SessionEvents events(Clock::duration tick_period) {
        return SessionEvents(io.get_executor(), input.second.listen(io.get_executor()), relay,
                             datagrams, tick_period);
    }

    // Datagrams carry their number as their arrival time too.
    template <class Queue>
    void produce(std::shared_ptr<Queue> queue, int count, bool end_after) {
        asio::co_spawn(
            io,
            [queue, count, end_after]() -> asio::awaitable<void> {
                for (int i = 0; i < count; ++i) {
                    auto sending = send(*queue, std::error_code{}, i);
                    auto [error] = co_await std::move(sending);
                    if (error) {
                        co_return;
                    }
                }
                if (end_after) {
                    auto ending = send(*queue, asio::error::eof, 0);
                    co_await std::move(ending);
                }
            },
            asio::detached);
    }

    static auto send(ByteQueue& queue, std::error_code error, int n) {
        auto item = numbered(n);
        return queue.async_send(error, std::move(item), link::use_result);
    }
    static auto send(DatagramQueue& queue, std::error_code error, int n) {
        auto item = numbered(n);
        return queue.async_send(error, std::move(item), static_cast<std::uint32_t>(n),
                                link::use_result);
    }

    // Takes `count` events on the runtime, or as many as come within `limit`.
    std::vector<desk::SessionEvent> take(SessionEvents& events, std::size_t count,
                                         std::chrono::milliseconds limit = 5s) {
        std::vector<desk::SessionEvent> taken;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                while (taken.size() < count) {
                    taken.push_back(co_await events.next());
                }
                // Ends run_for before the limit even if producers still have work. A stopped
                // context runs nothing more until restart() is called.
                io.stop();
            },
            asio::detached);
        io.run_for(limit);
        return taken;
    }
};

template <class T>
std::size_t count_of(const std::vector<desk::SessionEvent>& events) {
    return std::count_if(events.begin(), events.end(),
                         [](const desk::SessionEvent& e) { return std::holds_alternative<T>(e); });
}

TEST(SessionEvents, BusyQueuesDoNotStarveInputAndNothingIsLostOrReordered) {
    Sources sources;
    auto events = sources.events(1h);
    sources.produce(sources.relay, 2000, false);
    sources.produce(sources.datagrams, 2000, false);
    std::thread ui([&] {
        for (int i = 0; i < 50; ++i) {
            sources.input.first.send(protocol::Key{static_cast<std::uint16_t>(i), 0});
        }
    });
    ui.join();

    auto taken = sources.take(events, 400);
    ASSERT_EQ(taken.size(), 400u);

    int next_key = 0, next_relay = 0, next_datagram = 0;
    for (const auto& event : taken) {
        if (const auto* input = std::get_if<desk::Input>(&event)) {
            EXPECT_EQ(std::get<protocol::Key>(input->message).scan, next_key++);
        } else if (const auto* relay = std::get_if<desk::RelayPayload>(&event)) {
            EXPECT_EQ(number_of(relay->bytes), next_relay++);
        } else if (const auto* datagram = std::get_if<desk::Datagram>(&event)) {
            EXPECT_EQ(datagram->arrival_ms, static_cast<std::uint32_t>(next_datagram));
            EXPECT_EQ(number_of(datagram->bytes), next_datagram++);
        }
    }
    // With two queues that never run dry, every key still got through among the first 400
    // events, and both queues were served throughout.
    EXPECT_EQ(next_key, 50);
    EXPECT_GT(next_relay, 100);
    EXPECT_GT(next_datagram, 100);
    EXPECT_EQ(count_of<desk::Tick>(taken), 1u);  // the first tick is due at once
}

// Items that arrive one by one while the pump waits, on all three queues in the same turns:
// every wait can see more than one receive complete, and none of them may be lost.
TEST(SessionEvents, ItemsArrivingTogetherDuringAWaitAreAllHandedOut) {
    Sources sources;
    auto events = sources.events(1h);
    constexpr int kEach = 300;
    asio::co_spawn(
        sources.io,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer pause(sources.io);
            for (int i = 0; i < kEach; ++i) {
                auto relay_item = numbered(i);
                auto datagram = numbered(i);
                co_await sources.relay->async_send(std::error_code{}, std::move(relay_item),
                                                   link::use_result);
                co_await sources.datagrams->async_send(std::error_code{}, std::move(datagram),
                                                       std::uint32_t{0}, link::use_result);
                sources.input.first.send(protocol::Key{static_cast<std::uint16_t>(i), 0});
                pause.expires_after(0ms);
                co_await pause.async_wait(link::use_result);
            }
        },
        asio::detached);
    auto taken = sources.take(events, 1 + 3 * kEach);
    EXPECT_EQ(count_of<desk::Input>(taken), std::size_t{kEach});
    EXPECT_EQ(count_of<desk::RelayPayload>(taken), std::size_t{kEach});
    EXPECT_EQ(count_of<desk::Datagram>(taken), std::size_t{kEach});
    EXPECT_GT(events.waits(), 0u);
}

TEST(SessionEvents, EndedQueuesReportTheirItemsFirstThenTheirEnd) {
    Sources sources;
    auto events = sources.events(1h);
    sources.produce(sources.relay, 3, true);
    sources.produce(sources.datagrams, 3, true);
    // Input ends when its sender is destroyed, which moving it into the short block below brings
    // about after this one event.
    sources.input.first.send(protocol::Pointer{1, 2, 1, 0});
    { auto closing = std::move(sources.input.first); }

    // Far fewer than 100 events are due, so this runs to the limit and would also catch a repeated
    // input end or extra items.
    auto taken = sources.take(events, 100, 500ms);
    std::size_t relay_items = 0;
    bool relay_closed = false;
    for (const auto& event : taken) {
        if (std::holds_alternative<desk::RelayPayload>(event)) {
            EXPECT_FALSE(relay_closed);
            ++relay_items;
        }
        relay_closed |= std::holds_alternative<desk::RelayClosed>(event);
    }
    EXPECT_EQ(relay_items, 3u);
    EXPECT_EQ(count_of<desk::Datagram>(taken), 3u);  // an ended datagram queue then goes quiet
    EXPECT_EQ(count_of<desk::Input>(taken), 1u);
    EXPECT_TRUE(relay_closed);
    EXPECT_EQ(count_of<desk::InputClosed>(taken), 1u);
}

TEST(SessionEvents, AnEndedDatagramQueueLeavesAnIdleSessionAsleep) {
    Sources sources;
    auto events = sources.events(1h);
    sources.produce(sources.datagrams, 0, true);

    // Asks for one event more than is due, so that the session stays idle until the limit.
    auto taken = sources.take(events, 2, 300ms);
    ASSERT_EQ(taken.size(), 1u);  // the first tick; then nothing is due for an hour
    EXPECT_TRUE(std::holds_alternative<desk::Tick>(taken[0]));
    // An ended queue that kept completing receives would wake the pump over and over; the small
    // bound catches such a spin.
    EXPECT_LE(events.waits(), 3u);
}

TEST(SessionEvents, TicksCarryTheirScheduleHoweverLateTheyAreTaken) {
    Sources sources;
    auto events = sources.events(20ms);
    // Read before any tick is taken, as the base for the expected schedule.
    auto first_due = events.next_tick_due();
    std::vector<Clock::time_point> dues;
    asio::co_spawn(
        sources.io,
        [&]() -> asio::awaitable<void> {
            while (dues.size() < 4) {
                auto event = co_await events.next();
                dues.push_back(std::get<desk::Tick>(event).due);
                // Blocks the runtime's thread for 3, 6, 9 and then 12 ms. If the period were
                // counted from the end of this delay, the second tick would be due at 23 ms or
                // later instead of 20.
                std::this_thread::sleep_for(std::chrono::milliseconds(3 * dues.size()));
            }
        },
        asio::detached);
    sources.io.run_for(2s);
    ASSERT_EQ(dues.size(), 4u);
    for (std::size_t i = 0; i < dues.size(); ++i) {
        // Exact equality is possible because due is the scheduled time, not a clock reading: 0,
        // 20, 40 and 60 ms.
        EXPECT_EQ(dues[i] - first_due, i * 20ms);
    }
}

TEST(SessionEvents, DroppingTheEventsReleasesAWaitingProducer) {
    Sources sources;
    bool producer_ended = false;
    {
        auto events = sources.events(1h);
        asio::co_spawn(
            sources.io,
            [&, queue = sources.datagrams]() -> asio::awaitable<void> {
                for (int i = 0;; ++i) {
                    auto sending = Sources::send(*queue, std::error_code{}, i);
                    auto [error] = co_await std::move(sending);
                    if (error) {
                        producer_ended = true;
                        co_return;
                    }
                }
            },
            asio::detached);
        sources.io.run_for(50ms);  // the queue fills and the producer waits
        EXPECT_FALSE(producer_ended);
    }
    sources.io.restart();
    sources.io.run_for(50ms);
    EXPECT_TRUE(producer_ended);
}

}  // namespace
}  // namespace kestrum::viewer
