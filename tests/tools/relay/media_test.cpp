/*
 * Checks the relay's UDP path over loopback sockets. A viewer registers its address by sending an
 * empty payload under its pairing token; after that, host datagrams carrying the same token arrive
 * there with the token removed. The fixture pairs one host with one viewer over TCP before each
 * test. As the relay sends no answer to a datagram, the tests wait on its counters before they
 * take the next step.
 */
#include <gtest/gtest.h>

#include "relay_harness.hpp"

namespace kestrum::tools::relay::testing {
namespace {

Bytes datagram(const protocol::PairingToken& token, ByteView payload) {
    return *protocol::encode_udp_datagram(token, payload);
}

class RelayMedia : public ::testing::Test {
  protected:
    void SetUp() override {
        host_id = host.registered_id();
        viewer = connect_viewer(relay.tcp(), host_id);
        token = pair_viewer(*viewer, host);
    }

    // Sends from `from` and waits until the relay has counted it as dropped.
    void expect_dropped(DatagramClient& from, ByteView bytes) {
        // Read before sending, since the relay may count the drop before the next statement here
        // runs.
        auto before = relay.stats().datagrams_dropped;
        from.send_to(relay.udp(), bytes);
        EXPECT_TRUE(eventually([&] { return relay.stats().datagrams_dropped == before + 1; }));
    }

    void register_viewer_media() {
        auto before = relay.stats().viewer_registrations;
        viewer_udp.send_to(relay.udp(), datagram(token, {}));
        ASSERT_TRUE(eventually([&] { return relay.stats().viewer_registrations == before + 1; }));
    }

    TempDir dir;
    // The order of these members matters: the relay needs the folder, and the host connects to the
    // relay while the fixture is being built.
    RunningRelay relay{test_config(dir.path())};
    HostClient host{relay.tcp()};
    std::uint64_t host_id = 0;
    std::unique_ptr<StreamClient> viewer;
    protocol::PairingToken token{};
    DatagramClient viewer_udp;
    DatagramClient host_udp;
};

TEST_F(RelayMedia, HostDatagramsReachTheRegisteredViewerWithoutToken) {
    const Bytes early = pattern_bytes(100, 1);
    expect_dropped(host_udp, datagram(token, early));  // nobody registered yet

    register_viewer_media();
    for (std::size_t size : {std::size_t{1}, std::size_t{1056}, std::size_t{1184}}) {
        SCOPED_TRACE(size);
        // The seed is the size cut to eight bits, 1, 32 and 160, so the three records differ in
        // content as well as length.
        const Bytes record = pattern_bytes(size, static_cast<std::uint8_t>(size));
        host_udp.send_to(relay.udp(), datagram(token, record));
        EXPECT_EQ(viewer_udp.receive(), record);
    }
}

TEST_F(RelayMedia, DatagramsThatFitNoRouteAreDropped) {
    register_viewer_media();
    auto other_token = token;
    other_token[0] ^= 0xff;
    // 1184 payload bytes and the token in front make 1200, so the byte appended after encoding
    // takes the datagram just past the limit.
    Bytes oversized = datagram(token, pattern_bytes(1184, 3));
    oversized.push_back(0);

    struct Case {
        const char* name;
        DatagramClient* from;
        Bytes bytes;
    };
    Case cases[] = {
        {"unknown token", &host_udp, datagram(other_token, pattern_bytes(50, 1))},
        {"shorter than a token", &host_udp, Bytes(token.begin(), token.begin() + 15)},
        {"over 1200 bytes", &host_udp, oversized},
        {"payload from the viewer's address", &viewer_udp, datagram(token, pattern_bytes(50, 2))},
        {"second registration from elsewhere", &host_udp, datagram(token, {})},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_dropped(*c.from, c.bytes);
    }
    // A look at the sockets is enough here, because expect_dropped has already waited for the
    // relay to handle each datagram.
    EXPECT_FALSE(viewer_udp.has_pending());
    EXPECT_FALSE(host_udp.has_pending());

    // The route still points at the viewer.
    const Bytes record = pattern_bytes(30, 9);
    host_udp.send_to(relay.udp(), datagram(token, record));
    EXPECT_EQ(viewer_udp.receive(), record);
}

TEST_F(RelayMedia, TokenDiesWithItsPairing) {
    register_viewer_media();
    viewer->close();
    // PairEnd shows that the relay has ended the pairing, so the datagram below cannot overtake
    // the viewer's close.
    ASSERT_EQ(host.stream.receive(), RelayMessage(protocol::PairEnd{}));
    expect_dropped(host_udp, datagram(token, pattern_bytes(10, 1)));
    EXPECT_FALSE(viewer_udp.has_pending());
}

}  // namespace
}  // namespace kestrum::tools::relay::testing
