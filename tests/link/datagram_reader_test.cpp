/*
 * Drives a datagram reader over real loopback UDP sockets: one receiver gets traffic from two
 * senders, and the reader hands it out in batches together with the address it came from. After a
 * read succeeds, count() bounds the indexes for datagram(i) and sender(i) until the next read. The
 * first test queues a whole burst before reading and compares what arrives, sender by sender. The
 * second covers a read that has to wait and one that is cut short by closing the socket.
 */
#include "link/datagram_reader.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <cstdint>
#include <vector>

#include "link/relay_link.hpp"
#include "support/run.hpp"

namespace kestrum::link {
namespace {

using Bytes = std::vector<std::uint8_t>;
using udp = asio::ip::udp;

// Datagram n of a sender: its number in the first two bytes, then filler up to its size.
Bytes numbered(std::size_t n, std::size_t size, std::uint8_t sender) {
    // The size must be at least 2 for the number to fit. Number 300, for example, gives the
    // leading bytes 1 and 44.
    Bytes bytes(size, sender);
    bytes[0] = static_cast<std::uint8_t>(n >> 8);
    bytes[1] = static_cast<std::uint8_t>(n);
    return bytes;
}

struct Sockets {
    asio::io_context io;
    udp::socket receiver{io, udp::endpoint(asio::ip::address_v4::loopback(), 0)};
    udp::socket first{io, udp::endpoint(asio::ip::address_v4::loopback(), 0)};
    udp::socket second{io, udp::endpoint(asio::ip::address_v4::loopback(), 0)};

    // The first test sends about 230,000 bytes before it reads any, so the receiver must be able
    // to queue them; UDP drops what does not fit.
    Sockets() { enlarge_socket_buffers(receiver, kMediaSocketBuffer); }

    void send(udp::socket& from, const Bytes& bytes) {
        from.send_to(asio::buffer(bytes), receiver.local_endpoint());
    }
};

TEST(DatagramReader, BurstsComeInOrderInBatchesWithTheirSendersWithoutEmptyOrTooLongOnes) {
    constexpr std::size_t kEach = 150;  // more than two full batches from each sender
    constexpr std::size_t kRoom = 1500;
    Sockets sockets;
    std::vector<Bytes> sent_first, sent_second;
    for (std::size_t n = 0; n < kEach; ++n) {
        // Sizes run from 2 to 1045 bytes (n = 149 gives 2 + 1043), so this sender stays below
        // kRoom.
        sent_first.push_back(numbered(n, 2 + n * 7 % 1400, 1));
        sent_second.push_back(numbered(n, n % 10 == 0 ? 2000 : 900, 2));  // some too long
        sockets.send(sockets.first, sent_first.back());
        sockets.send(sockets.second, sent_second.back());
        if (n % 25 == 0) {
            sockets.send(sockets.second, {});  // empty: dropped too
        }
    }

    DatagramReader reader(kRoom, 64);
    // The last datagram of each sender fits, so that the reads end.
    std::size_t fitting_second = 0;
    // 15 of the 150 are 2000 bytes long, which leaves 135 to wait for. Counting a dropped one
    // would leave the loop below waiting for a datagram that never comes.
    for (const Bytes& bytes : sent_second) {
        fitting_second += bytes.size() <= kRoom ? 1 : 0;
    }
    std::vector<Bytes> got_first, got_second;
    std::size_t largest_batch = 0;
    testing::run(sockets.io, [&]() -> asio::awaitable<void> {
        while (got_first.size() + got_second.size() < kEach + fitting_second) {
            auto error = co_await reader.read(sockets.receiver);
            EXPECT_FALSE(error) << error.message();
            if (error) {
                co_return;
            }
            largest_batch = std::max(largest_batch, reader.count());
            for (std::size_t i = 0; i < reader.count(); ++i) {
                const auto bytes = reader.datagram(i);
                auto& got =
                    reader.sender(i) == sockets.first.local_endpoint() ? got_first : got_second;
                got.emplace_back(bytes.begin(), bytes.end());
            }
        }
    }());

    EXPECT_LE(largest_batch, 64u);
    EXPECT_EQ(got_first, sent_first);
    std::erase_if(sent_second, [](const Bytes& bytes) { return bytes.size() > kRoom; });
    EXPECT_EQ(got_second, sent_second);
}

TEST(DatagramReader, AReadWaitsForTheNextDatagramAndEndsWhenTheSocketCloses) {
    Sockets sockets;
    DatagramReader reader(64, 8);
    std::vector<std::error_code> results;
    std::vector<Bytes> got;
    // co_spawn gets the lambda itself, not a coroutine already made from it, so Asio keeps the
    // captures alive while the task runs.
    asio::co_spawn(
        sockets.io,
        [&]() -> asio::awaitable<void> {
            for (;;) {
                auto error = co_await reader.read(sockets.receiver);
                results.push_back(error);
                if (error) {
                    co_return;
                }
                const auto bytes = reader.datagram(0);
                got.emplace_back(bytes.begin(), bytes.end());
            }
        },
        asio::detached);

    // poll runs only what is ready and does not block: the task starts and is suspended inside its
    // first read.
    sockets.io.poll();
    EXPECT_TRUE(results.empty());  // nothing there yet: the read waits
    sockets.send(sockets.first, numbered(7, 10, 1));
    testing::run_until(sockets.io, [&] { return got.size() == 1; });
    EXPECT_EQ(got[0], numbered(7, 10, 1));

    sockets.receiver.close();
    testing::run_until(sockets.io, [&] { return results.size() == 2; });
    EXPECT_TRUE(results[1]);  // aborted (Wine reports it in its own words)
}

}  // namespace
}  // namespace kestrum::link
