#include <gtest/gtest.h>

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include "link/connect.hpp"
#include "support/run.hpp"

namespace kestrum::link {
namespace {

TEST(LoopbackRelay, OnlyThe127NetworkAndIpv6LoopbackCount) {
    const struct {
        const char* address;
        bool loopback;
    } cases[] = {
        {"127.0.0.1", true}, {"127.20.30.40", true},      {"127.255.255.255", true},
        {"::1", true},       {"10.0.0.1", false},         {"128.0.0.1", false},
        {"0.0.0.0", false},  {"::ffff:127.0.0.1", false}, {"::", false},
        {"fe80::1", false},  {"126.0.0.1", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_loopback_relay(asio::ip::make_address(c.address)), c.loopback) << c.address;
    }
}

TEST(OpenPlainStream, RefusedConnectIsIoWithItsKind) {
    asio::io_context io;
    // A port that was just free: nothing listens there any more.
    asio::ip::tcp::endpoint closed;
    {
        // Port 0 lets the system pick the port, and leaving the block closes the acceptor before
        // the connect starts.
        asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
        closed = acceptor.local_endpoint();
    }
    const auto result = testing::run(io, open_plain_stream(closed));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), LinkError::io(IoKind::ConnectionRefused));
}

// Control messages are small and sent one at a time; Nagle's rule would hold each one back
// until the one before is acknowledged.
TEST(OpenPlainStream, SendsSmallWritesWithoutWaiting) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    const auto stream = testing::run(io, open_plain_stream(acceptor.local_endpoint()));
    ASSERT_TRUE(stream);
    asio::ip::tcp::no_delay no_delay;
    (*stream)->tcp_socket().get_option(no_delay);
    EXPECT_TRUE(no_delay.value());
}

TEST(LinkErrorBytes, KindThenPayload) {
    EXPECT_EQ(LinkError::io(IoKind::UnexpectedEof).bytes(), (std::array<std::uint8_t, 2>{0, 12}));
    EXPECT_EQ(LinkError::refused(protocol::RefuseReason::Busy).bytes(),
              (std::array<std::uint8_t, 2>{1, 3}));
    // Kinds without a payload leave 0 in the second byte.
    EXPECT_EQ(LinkError::protocol().bytes(), (std::array<std::uint8_t, 2>{2, 0}));
    EXPECT_EQ(LinkError::tls_setup().bytes(), (std::array<std::uint8_t, 2>{3, 0}));
}

}  // namespace
}  // namespace kestrum::link
