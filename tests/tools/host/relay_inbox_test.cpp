// Waiting for the relay's next message with a deadline: a message taken from the inbox in the
// same turn as the deadline passes must still be handed over.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "relay_client.hpp"

namespace kestrum::tools {
namespace {

// Each round: a message already waiting and a timer already expired, so both waits are ready
// at once. Whatever wins, the message is either returned or still in the inbox.
TEST(RelayInbox, AMessageReadyWithTheDeadlineIsNeverLost) {
    constexpr int kRounds = 200;
    int returned = 0;
    int left_in_inbox = 0;
    for (int round = 0; round < kRounds; ++round) {
        asio::io_context io;
        RelayInbox inbox(io, 4);
        StopSignal stop(io.get_executor());
        asio::steady_timer timer(io,
                                 asio::steady_timer::clock_type::now() - std::chrono::seconds(1));
        ASSERT_TRUE(inbox.try_send(std::error_code{}, RelayEvent{protocol::PairEnd{}}));
        std::optional<std::optional<InboxEvent>> outcome;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                outcome = co_await receive_before(inbox, timer, round % 2 ? &stop : nullptr);
            },
            asio::detached);
        io.run();
        ASSERT_TRUE(outcome.has_value());
        if (*outcome) {
            const auto& [error, event] = **outcome;
            EXPECT_FALSE(error);
            ASSERT_TRUE(event.has_value());
            EXPECT_TRUE(std::holds_alternative<protocol::PairEnd>(*event));
            ++returned;
        } else {
            bool still_there = inbox.try_receive([](std::error_code, RelayEvent) {});
            EXPECT_TRUE(still_there) << "round " << round << ": the message was dropped";
            ++left_in_inbox;
        }
    }
    EXPECT_EQ(returned + left_in_inbox, kRounds);
}

TEST(RelayInbox, TheDeadlineAndTheStopEndTheWait) {
    asio::io_context io;
    RelayInbox inbox(io, 4);
    StopSignal stop(io.get_executor());
    asio::steady_timer timer(io, std::chrono::milliseconds(20));
    std::optional<std::optional<InboxEvent>> by_deadline;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { by_deadline = co_await receive_before(inbox, timer); },
        asio::detached);
    io.run();
    ASSERT_TRUE(by_deadline.has_value());
    EXPECT_FALSE(*by_deadline);

    io.restart();
    timer.expires_at(asio::steady_timer::time_point::max());
    std::optional<std::optional<InboxEvent>> by_stop;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> { by_stop = co_await receive_before(inbox, timer, &stop); },
        asio::detached);
    asio::post(io, [&] { stop.trigger(); });
    io.run();
    ASSERT_TRUE(by_stop.has_value());
    EXPECT_FALSE(*by_stop);
    EXPECT_TRUE(stop.stopped());
}

}  // namespace
}  // namespace kestrum::tools
