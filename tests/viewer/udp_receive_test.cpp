// The viewer's UDP receiving task against real loopback sockets: what reaches the pump's queue.
#include <gtest/gtest.h>

#include <asio.hpp>

#include "link/relay_link.hpp"
#include "link/use_result.hpp"
#include "support/run.hpp"
#include "viewer/pump.hpp"

namespace kestrum::viewer {
namespace {

using protocol::Bytes;
using udp = asio::ip::udp;

// Puts the number in the first two bytes, high byte first, so 300 becomes 01 2C. The size must be
// at least 2.
Bytes numbered(int n, std::size_t size) {
    Bytes bytes(size, 0x5A);
    bytes[0] = static_cast<std::uint8_t>(n >> 8);
    bytes[1] = static_cast<std::uint8_t>(n);
    return bytes;
}

// Sets up the task with a relay socket it accepts and a stranger it does not. io is declared first
// because the sockets and the queue are built on it, and it is destroyed last.
struct ReceivingTask {
    asio::io_context io;
    // Port 0 lets the system pick a free port, so tests do not collide.
    std::shared_ptr<udp::socket> socket =
        std::make_shared<udp::socket>(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    udp::socket relay{io, udp::endpoint(asio::ip::address_v4::loopback(), 0)};
    udp::socket stranger{io, udp::endpoint(asio::ip::address_v4::loopback(), 0)};
    std::shared_ptr<ByteQueue> queue =
        std::make_shared<ByteQueue>(io.get_executor(), kDatagramQueueCapacity);
    StopFlagHandle stop = std::make_shared<StopFlag>();

    ReceivingTask() {
        // Done before anything is sent: until take() runs io, the datagrams wait in the socket's
        // own buffer.
        link::enlarge_socket_buffers(*socket, link::kMediaSocketBuffer);
        // The coroutine is merely scheduled here; it makes progress while take() runs io.
        asio::co_spawn(io, udp_receive_task(stop, socket, relay.local_endpoint(), queue),
                       asio::detached);
    }

    void send(udp::socket& from, const Bytes& bytes) {
        from.send_to(asio::buffer(bytes), socket->local_endpoint());
    }

    // Takes items until the queue's end or `count` items.
    std::vector<Bytes> take(std::size_t count, bool& ended) {
        std::vector<Bytes> items;
        ended = false;
        testing::run(io, [&]() -> asio::awaitable<void> {
            while (items.size() < count) {
                auto [error, item] = co_await queue->async_receive(link::use_result);
                if (error) {
                    ended = true;
                    co_return;
                }
                items.push_back(std::move(item));
            }
        }());
        return items;
    }
};

// Several times the queue's capacity, sent before the pump takes anything: the task waits for
// room and loses nothing.
TEST(UdpReceiveTask, QueuesTheRelaysDatagramsInOrderAndDropsEveryoneElses) {
    constexpr int kCount = 5 * static_cast<int>(kDatagramQueueCapacity);
    ReceivingTask task;
    std::vector<Bytes> sent;
    for (int n = 0; n < kCount; ++n) {
        // Sizes run from 3 to at most 1402 bytes, which leaves room for the number and shows that
        // lengths are kept.
        sent.push_back(numbered(n, 1 + static_cast<std::size_t>(n) * 13 % 1400 + 2));
        task.send(task.relay, sent.back());
        // A stranger's datagram follows every third one, starting with the first. If one got
        // through, the comparison with sent would fail.
        if (n % 3 == 0) {
            task.send(task.stranger, numbered(9999, 100));
        }
    }
    bool ended = false;
    auto got = task.take(sent.size(), ended);
    EXPECT_FALSE(ended);
    EXPECT_EQ(got, sent);

    // A later datagram is still taken after the burst.
    task.send(task.relay, numbered(kCount, 10));
    got = task.take(1, ended);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], numbered(kCount, 10));
}

TEST(UdpReceiveTask, ASocketClosedUnderTheTaskEndsTheQueueAfterWhatCameBefore) {
    ReceivingTask task;
    task.send(task.relay, numbered(1, 50));
    bool ended = false;
    // Taken before the close, because closing a socket discards what it has not yet delivered.
    auto got = task.take(1, ended);
    ASSERT_EQ(got.size(), 1u);

    task.socket->close();
    // Asking for ten items makes take() read on until the queue reports its end.
    got = task.take(10, ended);
    EXPECT_TRUE(got.empty());
    EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace kestrum::viewer
