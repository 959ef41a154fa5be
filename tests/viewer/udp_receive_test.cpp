// The viewer's UDP receiving task against real loopback sockets: what reaches the pump's queue.
#include <gtest/gtest.h>

#include <asio.hpp>

#include <algorithm>

#include "common/monotonic.hpp"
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

// Smaller than the pump's queue, so that a burst several times its size fits in the socket.
constexpr std::size_t kQueueCapacity = 64;

struct ReceivingTask {
    asio::io_context io;
    std::shared_ptr<udp::socket> socket =
        std::make_shared<udp::socket>(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    udp::socket relay{io, udp::endpoint(asio::ip::address_v4::loopback(), 0)};
    udp::socket stranger{io, udp::endpoint(asio::ip::address_v4::loopback(), 0)};
    std::shared_ptr<DatagramQueue> queue =
        std::make_shared<DatagramQueue>(io.get_executor(), kQueueCapacity);
    std::shared_ptr<DatagramBuffers> buffers = std::make_shared<DatagramBuffers>();
    StopFlagHandle stop = std::make_shared<StopFlag>();

    ReceivingTask() {
        link::enlarge_socket_buffers(*socket, link::kMediaSocketBuffer);
        asio::co_spawn(io, udp_receive_task(stop, socket, relay.local_endpoint(), queue, buffers),
                       asio::detached);
    }

    void send(udp::socket& from, const Bytes& bytes) {
        from.send_to(asio::buffer(bytes), socket->local_endpoint());
    }

    // Takes items until the queue's end or `count` items, with their arrival times.
    std::vector<Bytes> take(std::size_t count, bool& ended) {
        std::vector<Bytes> items;
        ended = false;
        testing::run(io, [&]() -> asio::awaitable<void> {
            while (items.size() < count) {
                auto [error, item, arrival_ms] = co_await queue->async_receive(link::use_result);
                if (error) {
                    ended = true;
                    co_return;
                }
                items.push_back(std::move(item));
                arrivals.push_back(arrival_ms);
            }
        }());
        return items;
    }

    std::vector<std::uint32_t> arrivals;
};

// Several times the queue's capacity, sent before the pump takes anything: the task waits for
// room and loses nothing.
TEST(UdpReceiveTask, QueuesTheRelaysDatagramsInOrderAndDropsEveryoneElses) {
    constexpr int kCount = 5 * static_cast<int>(kQueueCapacity);
    ReceivingTask task;
    const std::uint32_t before = common::monotonic_ms(std::chrono::steady_clock::now());
    std::vector<Bytes> sent;
    for (int n = 0; n < kCount; ++n) {
        sent.push_back(numbered(n, 1 + static_cast<std::size_t>(n) * 13 % 1400 + 2));
        task.send(task.relay, sent.back());
        if (n % 3 == 0) {
            task.send(task.stranger, numbered(9999, 100));
        }
    }
    bool ended = false;
    auto got = task.take(sent.size(), ended);
    EXPECT_FALSE(ended);
    EXPECT_EQ(got, sent);
    // Each carries the monotonic clock of its read, for the session core's queue delay.
    const std::uint32_t after = common::monotonic_ms(std::chrono::steady_clock::now());
    ASSERT_EQ(task.arrivals.size(), sent.size());
    for (const std::uint32_t arrival : task.arrivals) {
        EXPECT_LE(arrival - before, after - before);
    }

    // A later datagram is still taken after the burst.
    task.send(task.relay, numbered(kCount, 10));
    got = task.take(1, ended);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], numbered(kCount, 10));
}

// What the pump hands back is filled again: a steady stream costs no allocation a datagram.
TEST(UdpReceiveTask, DatagramsGoIntoTheBuffersThePumpGaveBack) {
    ReceivingTask task;
    std::vector<const std::uint8_t*> returned;
    for (int i = 0; i < 3; ++i) {
        protocol::Bytes buffer(1500);
        returned.push_back(buffer.data());
        task.buffers->give_back(std::move(buffer));
    }
    for (int n = 0; n < 3; ++n) {
        task.send(task.relay, numbered(n, 700));
    }
    bool ended = false;
    auto got = task.take(3, ended);
    ASSERT_EQ(got.size(), 3u);
    for (int n = 0; n < 3; ++n) {
        EXPECT_EQ(got[n], numbered(n, 700));
        EXPECT_NE(std::find(returned.begin(), returned.end(), got[n].data()), returned.end());
    }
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
