/*
 * Exercises the viewer's waiting tools on a single-threaded io_context: a wakeup that remembers
 * notifications, a bounded queue that holds its producer back, and a fair choice among sources.
 * The queue signals its consumer through the shared Wakeup, so the consumer drains, checks for the
 * end and only then waits. Long deadlines are guards against hanging, while the short ones are
 * what is being tested.
 */
#include "viewer/event_wait.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kestrum::viewer {
namespace {

using namespace std::chrono_literals;

// Runs a coroutine to its end on the calling thread. The coroutine uses captures stored in body,
// which stays alive here until io.run() returns. An exception is rethrown from the completion
// handler and leaves through io.run(); a coroutine stuck with no work pending lets run() return
// with done still false.
template <class Body>
void run(asio::io_context& io, Body body) {
    bool done = false;
    asio::co_spawn(io, body(), [&](std::exception_ptr error) {
        done = true;
        if (error) {
            std::rethrow_exception(error);
        }
    });
    io.run();
    ASSERT_TRUE(done);
}

TEST(Wakeup, NotifyBeforeWaitIsRemembered) {
    asio::io_context io;
    Wakeup wakeup(io.get_executor());
    run(io, [&]() -> asio::awaitable<void> {
        wakeup.notify();
        auto before = Clock::now();
        co_await wakeup.wait_until(Clock::now() + 10s);
        // A forgotten notification would cost the full 10 s; the 5 s bound tells the two apart
        // even on a slow machine.
        EXPECT_LT(Clock::now() - before, 5s);
    });
}

TEST(Wakeup, WaitEndsAtTheDeadline) {
    asio::io_context io;
    Wakeup wakeup(io.get_executor());
    run(io, [&]() -> asio::awaitable<void> {
        auto deadline = Clock::now() + 20ms;
        co_await wakeup.wait_until(deadline);
        EXPECT_GE(Clock::now(), deadline);
    });
}

TEST(BoundedQueue, DeliversEveryItemInOrderWithTheProducerHeldAtCapacity) {
    asio::io_context io;
    Wakeup wakeup(io.get_executor());
    // Capacity 4 against 100 items forces the producer to wait for the consumer again and again.
    auto queue = std::make_shared<BoundedQueue<int>>(io.get_executor(), 4, wakeup);
    std::size_t most_queued = 0;

    asio::co_spawn(
        io,
        [queue]() -> asio::awaitable<void> {
            for (int i = 0; i < 100; ++i) {
                int item = i;
                bool queued = co_await queue->push(std::move(item));
                EXPECT_TRUE(queued);
            }
            // Closing comes after the last push, and the consumer must still receive what is
            // queued at that point.
            queue->close();
        },
        asio::detached);

    std::vector<int> received;
    run(io, [&]() -> asio::awaitable<void> {
        for (;;) {
            // Empties the queue before asking whether it is finished, so that no item is left
            // behind and each wakeup may stand for several items.
            while (auto item = queue->try_pop()) {
                received.push_back(*item);
            }
            if (queue->finished()) {
                break;
            }
            co_await wakeup.wait_until(Clock::now() + 10s);
            // Sampled right after waking and before popping, when the queue is at its fullest for
            // this consumer.
            most_queued = std::max(most_queued, queue->size());
        }
    });

    ASSERT_EQ(received.size(), 100u);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(received[i], i);
    }
    EXPECT_LE(most_queued, 4u);
}

TEST(BoundedQueue, DroppingTheReceiverReleasesAWaitingProducer) {
    asio::io_context io;
    Wakeup wakeup(io.get_executor());
    auto queue = std::make_shared<BoundedQueue<int>>(io.get_executor(), 1, wakeup);
    std::vector<bool> results;

    asio::co_spawn(
        io,
        [queue, &results]() -> asio::awaitable<void> {
            int first = 1, second = 2;
            bool queued = co_await queue->push(std::move(first));
            results.push_back(queued);
            queued = co_await queue->push(std::move(second));  // waits: the queue is full
            results.push_back(queued);
        },
        asio::detached);
    auto receiver = std::make_unique<QueueReceiver<int>>(queue);
    // Runs long enough for the first push to fill the single slot and the second to suspend, so
    // only one result is recorded.
    io.run_for(20ms);
    EXPECT_EQ(results, std::vector<bool>{true});

    receiver.reset();
    // A context that has run out of work stays stopped until restarted, and the next run_for would
    // then return at once.
    io.restart();
    io.run_for(20ms);
    // The released push reports false: its item was not queued.
    EXPECT_EQ(results, (std::vector<bool>{true, false}));
}

TEST(TakeFirstReady, TestsSourcesCyclicallyFromTheStart) {
    struct Case {
        std::size_t start;
        std::vector<bool> ready;
        std::vector<std::size_t> tried;
        bool taken;
    };
    // With start 3 and only source 0 ready, index 3 is tried, the search wraps to 0 and stops
    // there: {3, 0}. With nothing ready, each index is tried once, from start 2 as {2, 3, 0, 1},
    // and the result is false.
    const std::vector<Case> cases = {
        {0, {true, true, true, true}, {0}, true},
        {2, {true, true, true, true}, {2}, true},
        {3, {true, false, false, false}, {3, 0}, true},
        {1, {false, false, false, true}, {1, 2, 3}, true},
        {2, {false, false, false, false}, {2, 3, 0, 1}, false},
    };
    for (const auto& c : cases) {
        std::vector<std::size_t> tried;
        bool taken = take_first_ready(c.start, c.ready.size(), [&](std::size_t i) {
            // Recorded before the answer is given, so the source that is taken appears in the list
            // too.
            tried.push_back(i);
            return bool(c.ready[i]);
        });
        EXPECT_EQ(taken, c.taken) << "start " << c.start;
        EXPECT_EQ(tried, c.tried) << "start " << c.start;
    }
}

}  // namespace
}  // namespace kestrum::viewer
