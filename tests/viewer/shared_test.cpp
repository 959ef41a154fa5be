#include "viewer/shared.hpp"

#include <gtest/gtest.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <thread>
#include <vector>

#include "viewer/display.hpp"
#include "viewer/input_queue.hpp"

namespace kestrum::viewer {
namespace {

using namespace std::chrono_literals;

template <class Body>
void run_on(asio::io_context& io, Body body) {
    bool done = false;
    asio::co_spawn(io, std::move(body), [&](std::exception_ptr error) {
        done = true;
        if (error) {
            std::rethrow_exception(error);
        }
    });
    io.run();
    ASSERT_TRUE(done);
}

protocol::Pointer numbered(int i) {
    return protocol::Pointer{static_cast<std::uint16_t>(i), static_cast<std::uint16_t>(i >> 16), 0,
                             0};
}

int number_of(const InputEvent& event) {
    const auto& pointer = std::get<protocol::Pointer>(event);
    return pointer.x | (pointer.y << 16);
}

TEST(InputQueue, EventsFromAnotherThreadArriveInOrderThenTheEnd) {
    constexpr int kCount = 20000;
    auto queue = make_input_queue();
    InputSender& sender = queue.first;
    InputReceiver& receiver = queue.second;
    asio::io_context io;
    std::vector<int> received;
    bool ended = false;

    std::thread ui([&sender] {
        // Pauses now and then let the pump park in next(), so that sends have to wake it.
        std::this_thread::sleep_for(10ms);
        for (int i = 0; i < kCount; ++i) {
            ASSERT_TRUE(sender.send(numbered(i)));
            if (i % 1000 == 0) {
                std::this_thread::sleep_for(1ms);
            }
        }
        InputSender closing = std::move(sender);
    });
    run_on(io, [&]() -> asio::awaitable<void> {
        while (auto event = co_await receiver.next()) {
            received.push_back(number_of(*event));
        }
        ended = true;
    });
    ui.join();

    ASSERT_EQ(received.size(), static_cast<std::size_t>(kCount));
    for (int i = 0; i < kCount; ++i) {
        ASSERT_EQ(received[i], i);
    }
    EXPECT_TRUE(ended);
    EXPECT_TRUE(receiver.finished());
}

TEST(InputQueue, KeyAndPointerEventsKeepTheirFields) {
    auto queue = make_input_queue();
    InputSender& sender = queue.first;
    InputReceiver& receiver = queue.second;
    std::vector<InputEvent> sent = {protocol::Pointer{1, 2, 1, -3}, protocol::Key{0x1C, 3},
                                    protocol::Pointer{65535, 0, 0, 0}, protocol::Key{0x01, 0}};
    for (const auto& event : sent) {
        ASSERT_TRUE(sender.send(event));
    }
    std::vector<InputEvent> got;
    while (auto event = receiver.try_next()) {
        got.push_back(*event);
    }
    EXPECT_EQ(got, sent);
    EXPECT_FALSE(receiver.finished());
}

TEST(InputQueue, NotificationWakesThePumpsOwnWait) {
    auto queue = make_input_queue();
    InputSender& sender = queue.first;
    InputReceiver& receiver = queue.second;
    asio::io_context io;
    asio::steady_timer wakeup(io, asio::steady_timer::time_point::max());
    int notified = 0;
    auto notification = receiver.notify_on(io.get_executor(), [&] {
        ++notified;
        wakeup.cancel();
    });

    std::thread ui;
    std::optional<InputEvent> got;
    run_on(io, [&]() -> asio::awaitable<void> {
        ui = std::thread([&sender] { sender.send(protocol::Key{0x1E, 0}); });
        co_await wakeup.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        got = receiver.try_next();
    });
    ui.join();
    EXPECT_GE(notified, 1);
    EXPECT_EQ(got, InputEvent(protocol::Key{0x1E, 0}));
}

TEST(InputQueue, NoNotificationAfterItIsDropped) {
    auto queue = make_input_queue();
    InputSender& sender = queue.first;
    InputReceiver& receiver = queue.second;
    asio::io_context io;
    int notified = 0;
    {
        auto notification = receiver.notify_on(io.get_executor(), [&] { ++notified; });
        sender.send(protocol::Key{});
    }
    sender.send(protocol::Key{});
    io.run();
    EXPECT_EQ(notified, 0);
    EXPECT_TRUE(receiver.try_next().has_value());
    EXPECT_TRUE(receiver.try_next().has_value());
}

TEST(InputQueue, SendFailsOnceTheReceiverIsGone) {
    auto queue = make_input_queue();
    InputSender& sender = queue.first;
    InputReceiver& receiver = queue.second;
    EXPECT_TRUE(sender.send(protocol::Key{}));
    { InputReceiver gone = std::move(receiver); }
    EXPECT_FALSE(sender.send(protocol::Key{}));
}

TEST(InputQueue, EventsSentBeforeClosingAreStillDelivered) {
    auto queue = make_input_queue();
    InputSender& sender = queue.first;
    InputReceiver& receiver = queue.second;
    sender.send(protocol::Key{1, 0});
    sender.send(protocol::Key{2, 0});
    { InputSender closing = std::move(sender); }
    asio::io_context io;
    std::vector<InputEvent> got;
    run_on(io, [&]() -> asio::awaitable<void> {
        while (auto event = co_await receiver.next()) {
            got.push_back(*event);
        }
    });
    EXPECT_EQ(got, (std::vector<InputEvent>{protocol::Key{1, 0}, protocol::Key{2, 0}}));
}

// Waiting on the queue together with a timer: whichever side wins, no event is lost.
TEST(InputQueue, CancelledWaitTakesNoEvent) {
    using namespace asio::experimental::awaitable_operators;
    auto queue = make_input_queue();
    InputSender& sender = queue.first;
    InputReceiver& receiver = queue.second;
    asio::io_context io;
    int seen = 0;
    run_on(io, [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(io);
        for (int round = 0; round < 50; ++round) {
            if (round % 2 == 0) {
                sender.send(numbered(round));
            }
            timer.expires_after(round % 3 == 0 ? 0ms : 1ms);
            auto result = co_await (receiver.next() || timer.async_wait(asio::use_awaitable));
            if (result.index() == 0 && std::get<0>(result)) {
                ++seen;
            }
        }
        while (receiver.try_next()) {
            ++seen;
        }
    });
    EXPECT_EQ(seen, 25);
}

TEST(SharedRecords, InitialValues) {
    auto status = make_status();
    status->with([](const SharedStatus& record) {
        EXPECT_EQ(record.text, "Enter the id and password");
        EXPECT_EQ(record.fps, 0u);
        EXPECT_EQ(record.kbps, 0u);
        EXPECT_EQ(record.ms, 0u);
    });
    auto slot = make_frame_slot();
    slot->with([](const FrameSlot& record) {
        EXPECT_TRUE(record.pixels.empty());
        EXPECT_EQ(record.serial, 0u);
        EXPECT_FALSE(record.cursor_shape.has_value());
        EXPECT_EQ(record.cursor, (CursorState{0, 0, false}));
    });
    StopFlag stop;
    EXPECT_FALSE(stop.is_raised());
    stop.raise();
    EXPECT_TRUE(stop.is_raised());
}

TEST(SharedRecords, SetStatusReplacesTheText) {
    auto status = make_status();
    status->with([](SharedStatus& record) { record.fps = 30; });
    set_status(*status, "Relay connection failed");
    status->with([](const SharedStatus& record) {
        EXPECT_EQ(record.text, "Relay connection failed");
        EXPECT_EQ(record.fps, 30u);
    });
}

// The UI copies pictures out while the pump stores pictures of changing sizes: a copy always
// has the size its pixels were stored with.
TEST(SharedRecords, PictureAndSizeAreSeenTogether) {
    auto slot = make_frame_slot();
    constexpr int kPictures = 2000;
    std::thread pump([&] {
        for (int i = 1; i <= kPictures; ++i) {
            std::uint32_t width = 2 + i % 7;
            std::uint32_t height = 2 + i % 5;
            store_picture(*slot, width, height,
                          protocol::Bytes(std::size_t{width} * height * 4, std::uint8_t(i)));
        }
    });
    std::uint64_t last = 0;
    bool done = false;
    while (!done) {
        if (auto picture = take_new_picture(*slot, last)) {
            ASSERT_EQ(picture->pixels.size(), std::size_t{picture->width} * picture->height * 4);
            int i = static_cast<int>(picture->serial);
            ASSERT_EQ(picture->width, 2u + i % 7);
            ASSERT_EQ(picture->pixels.front(), std::uint8_t(i));
            done = picture->serial == kPictures;
        }
    }
    pump.join();
}

// The replaced picture's memory comes back to the one who stores, for the decoder to fill
// again; the slot keeps the new picture's memory without a copy.
TEST(SharedRecords, StoringAPictureGivesBackTheOneItReplaced) {
    Guarded<FrameSlot> slot;
    EXPECT_TRUE(store_picture(slot, 1, 1, protocol::Bytes(4, 1)).empty());
    protocol::Bytes second(8, 2);
    const auto* second_memory = second.data();
    const protocol::Bytes old = store_picture(slot, 2, 1, std::move(second));
    EXPECT_EQ(old, protocol::Bytes(4, 1));
    slot.with([&](const FrameSlot& record) {
        EXPECT_EQ(record.pixels.data(), second_memory);
        EXPECT_EQ(record.serial, 2u);
    });
    EXPECT_EQ(store_picture(slot, 1, 1, protocol::Bytes(4, 3)).data(), second_memory);
}

}  // namespace
}  // namespace kestrum::viewer
