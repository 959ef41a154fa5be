#include "viewer/shared.hpp"
#include "link/use_result.hpp"

#include <gtest/gtest.h>

#include <asio.hpp>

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

// Everything the pump takes from a listening queue until its end, or the limit.
std::vector<InputEvent> receive_all(asio::io_context& io, InputReceiver& receiver, bool& ended) {
    std::vector<InputEvent> received;
    run_on(io, [&]() -> asio::awaitable<void> {
        auto listener = receiver.listen(co_await asio::this_coro::executor);
        for (;;) {
            auto [error, event] = co_await listener.channel().async_receive(link::use_result);
            if (error) {
                ended = error == asio::error::eof;
                co_return;
            }
            received.push_back(event);
        }
    });
    return received;
}

TEST(InputQueue, EventsFromAnotherThreadArriveInOrderThenTheEnd) {
    constexpr int kCount = 20000;
    auto queue = make_input_queue();
    InputSender& sender = queue.first;
    // Some events wait for the pump to listen; the rest go through the channel, faster than
    // the pump takes them, so that many wait as pending sends.
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(sender.send(numbered(i)));
    }
    asio::io_context io;
    std::thread ui([&sender] {
        std::this_thread::sleep_for(10ms);
        for (int i = 100; i < kCount; ++i) {
            ASSERT_TRUE(sender.send(numbered(i)));
            if (i % 1000 == 0) {
                std::this_thread::sleep_for(1ms);
            }
        }
        InputSender closing = std::move(sender);
    });
    bool ended = false;
    auto received = receive_all(io, queue.second, ended);
    ui.join();

    ASSERT_EQ(received.size(), static_cast<std::size_t>(kCount));
    for (int i = 0; i < kCount; ++i) {
        ASSERT_EQ(number_of(received[i]), i);
    }
    EXPECT_TRUE(ended);
}

TEST(InputQueue, EventsAndTheEndSentBeforeListeningAreDeliveredInOrder) {
    auto queue = make_input_queue();
    const std::vector<InputEvent> sent = {protocol::Pointer{1, 2, 1, -3}, protocol::Key{0x1C, 3},
                                          protocol::Pointer{65535, 0, 0, 0}};
    for (const auto& event : sent) {
        ASSERT_TRUE(queue.first.send(event));
    }
    { InputSender closing = std::move(queue.first); }
    asio::io_context io;
    bool ended = false;
    EXPECT_EQ(receive_all(io, queue.second, ended), sent);
    EXPECT_TRUE(ended);
}

TEST(InputQueue, TryNextTakesWhatWaitsForAListener) {
    auto queue = make_input_queue();
    queue.first.send(protocol::Key{1, 0});
    queue.first.send(protocol::Key{2, 0});
    EXPECT_EQ(queue.second.try_next(), InputEvent(protocol::Key{1, 0}));
    EXPECT_EQ(queue.second.try_next(), InputEvent(protocol::Key{2, 0}));
    EXPECT_FALSE(queue.second.try_next());
}

TEST(InputQueue, SendFailsOnceTheReceiverIsGoneListeningOrNot) {
    for (bool listening : {false, true}) {
        SCOPED_TRACE(listening);
        asio::io_context io;
        auto queue = make_input_queue();
        EXPECT_TRUE(queue.first.send(protocol::Key{}));
        EXPECT_FALSE(queue.first.receiver_gone());
        {
            InputReceiver gone = std::move(queue.second);
            if (listening) {
                auto listener = gone.listen(io.get_executor());
                // More than the channel holds, so that some sends are still waiting.
                for (int i = 0; i < 200; ++i) {
                    EXPECT_TRUE(queue.first.send(numbered(i)));
                }
            }
        }
        EXPECT_FALSE(queue.first.send(protocol::Key{}));
        EXPECT_TRUE(queue.first.receiver_gone());
        io.run();  // the waiting sends complete, refused, and nothing is left behind
    }
}

TEST(SharedRecords, InitialValues) {
    auto status = make_status();
    status->with([](const SharedStatus& record) {
        EXPECT_EQ(record.text, "Enter the id and password");
        EXPECT_EQ(record.period.fps, 0u);
        EXPECT_EQ(record.period.kbps, 0u);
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
    status->with([](SharedStatus& record) { record.period.fps = 30; });
    set_status(*status, "Relay connection failed");
    status->with([](const SharedStatus& record) {
        EXPECT_EQ(record.text, "Relay connection failed");
        EXPECT_EQ(record.period.fps, 30u);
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

// A window takes the picture's memory instead of copying it and leaves its previous memory in
// the slot, which the pump's next store hands back for the decoder to fill again.
TEST(SharedRecords, TakingMovesThePictureAndHandsMemoryBack) {
    Guarded<FrameSlot> slot;
    std::uint64_t last = 0;
    PictureCopy taken;
    taken.pixels = protocol::Bytes(4, 9);
    const auto* window_memory = taken.pixels.data();

    protocol::Bytes first(4, 1);
    const auto* first_memory = first.data();
    (void)store_picture(slot, 1, 1, std::move(first));
    ASSERT_TRUE(take_new_picture(slot, last, taken));
    EXPECT_EQ(taken.pixels.data(), first_memory);
    EXPECT_EQ(taken.pixels, protocol::Bytes(4, 1));
    EXPECT_EQ(last, 1u);
    EXPECT_FALSE(take_new_picture(slot, last, taken));
    slot.with([](const FrameSlot& record) {
        EXPECT_EQ(record.width, 1u);  // the newest picture's size stays for pointer mapping
        EXPECT_EQ(record.serial, 1u);
    });
    EXPECT_EQ(store_picture(slot, 1, 1, protocol::Bytes(4, 2)).data(), window_memory);
}

// The same hand-over across threads, the pump refilling whatever memory comes back: what the
// window takes always has the size and contents it was stored with.
TEST(SharedRecords, MovedPicturesKeepTheirSizeAcrossThreads) {
    auto slot = make_frame_slot();
    constexpr int kPictures = 2000;
    std::thread pump([&] {
        protocol::Bytes spare;
        for (int i = 1; i <= kPictures; ++i) {
            const std::uint32_t width = 2 + i % 7;
            const std::uint32_t height = 2 + i % 5;
            spare.assign(std::size_t{width} * height * 4, std::uint8_t(i));
            spare = store_picture(*slot, width, height, std::move(spare));
        }
    });
    std::uint64_t last = 0;
    PictureCopy taken;
    while (last != kPictures) {
        if (take_new_picture(*slot, last, taken)) {
            ASSERT_EQ(taken.pixels.size(), std::size_t{taken.width} * taken.height * 4);
            const int i = static_cast<int>(taken.serial);
            ASSERT_EQ(taken.width, 2u + i % 7);
            ASSERT_EQ(taken.pixels.front(), std::uint8_t(i));
            ASSERT_EQ(taken.pixels.back(), std::uint8_t(i));
        }
    }
    pump.join();
}

}  // namespace
}  // namespace kestrum::viewer
