/*
 * Exercises the relay's TCP side between hosts and viewers: refusals, the pairing exchange, data
 * in both directions, what happens when either end leaves, and the log. A typical test registers a
 * host, connects a viewer to its ID and calls pair_viewer, which consumes the pairing messages so
 * that the next receive on either stream sees the test's own traffic. The fixture gives each test
 * a new relay with its log captured in memory, while the test of the connect limit starts a relay
 * with its own settings.
 */
#include <gtest/gtest.h>

#include "relay_harness.hpp"

namespace kestrum::tools::relay::testing {
namespace {

using protocol::RefuseReason;

class RelayPairing : public ::testing::Test {
  protected:
    TempDir dir;
    // Declared before the relay, whose log sink points to it, so that it is destroyed after the
    // relay.
    LogCapture log;
    RunningRelay relay{test_config(dir.path(), &log)};
};

TEST_F(RelayPairing, ViewerIsRefusedWithTheRightReason) {
    HostClient busy_host(relay.tcp());
    const std::uint64_t busy_id = busy_host.registered_id();
    auto first_viewer = connect_viewer(relay.tcp(), busy_id);
    pair_viewer(*first_viewer, busy_host);

    std::uint64_t offline_id = 0;
    {
        HostClient gone(relay.tcp());
        offline_id = gone.registered_id();
    }
    // The relay learns of the closed connection on its own thread. Until only busy_host is left, a
    // Connect to the other ID could still find it live.
    ASSERT_TRUE(eventually([&] { return relay.stats().live_hosts == 1; }));
    // Takes the next number but stays within ten digits: 1234567890 gives 1234567891, and
    // 9999999999 goes back to 1000000000.
    const std::uint64_t unknown_id = offline_id == 9999999999 ? 1000000000 : offline_id + 1;

    struct Case {
        const char* name;
        std::uint64_t host_id;
        RefuseReason reason;
    };
    for (const auto& c : {Case{"unknown id", unknown_id, RefuseReason::NotRegistered},
                          Case{"registered, offline", offline_id, RefuseReason::Offline},
                          Case{"already paired", busy_id, RefuseReason::Busy}}) {
        SCOPED_TRACE(c.name);
        auto viewer = connect_viewer(relay.tcp(), c.host_id);
        EXPECT_EQ(viewer->receive(), RelayMessage(protocol::Refused{c.reason}));
        EXPECT_TRUE(viewer->wait_closed());
    }

    // The refusals left the busy pairing alone.
    first_viewer->send(protocol::Data{{1, 2, 3}});
    EXPECT_EQ(busy_host.stream.receive(), RelayMessage(protocol::Data{{1, 2, 3}}));
}

// The viewer's own exchange code, fed with what this relay sends, ends up paired.
TEST_F(RelayPairing, ViewerExchangeCompletesAgainstTheRelay) {
    HostClient host(relay.tcp());
    const std::uint64_t host_id = host.registered_id();
    protocol::ViewerRelayExchange exchange;
    StreamClient viewer(relay.tcp());
    // Sends the bytes the exchange encoded itself, so its own output is tested against the relay
    // as well.
    viewer.send_raw(*exchange.start(host_id));
    auto host_paired = host.stream.receive();
    ASSERT_TRUE(host_paired && std::holds_alternative<protocol::Paired>(*host_paired));
    const auto token = std::get<protocol::Paired>(*host_paired).token;
    host.stream.send(protocol::Data{{9, 8, 7}});  // may reach the viewer right behind Paired

    std::vector<protocol::ExchangeOutcome> outcomes;
    // Three messages are due: one that only moves the exchange on, Paired with the token the host
    // was also told, and the host's data. A missing message ends the test through the assertion
    // below.
    while (outcomes.size() < 3) {
        auto message = viewer.receive();
        ASSERT_TRUE(message) << message.error();
        outcomes.push_back(exchange.on_message(*message));
    }
    EXPECT_EQ(outcomes[0], protocol::ExchangeOutcome(protocol::AwaitMore{}));
    EXPECT_EQ(outcomes[1], protocol::ExchangeOutcome(protocol::PairingDone{token}));
    EXPECT_EQ(outcomes[2], protocol::ExchangeOutcome(protocol::DataArrived{{9, 8, 7}}));
}

TEST_F(RelayPairing, DataTravelsBothWaysUnchanged) {
    HostClient host(relay.tcp());
    auto viewer = connect_viewer(relay.tcp(), host.registered_id());
    pair_viewer(*viewer, host);

    // An empty frame must arrive as a message too. 8191 and 8192 lie at the size of the client's
    // read buffer, and 60000 bytes need at least eight reads.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{8191}, std::size_t{8192},
                             std::size_t{60000}}) {
        SCOPED_TRACE(size);
        // Different seeds for the two directions, so data sent back to its own sender would not
        // compare equal.
        const protocol::Data to_host{pattern_bytes(size, 1)};
        const protocol::Data to_viewer{pattern_bytes(size, 2)};
        viewer->send(to_host);
        host.stream.send(to_viewer);
        EXPECT_EQ(host.stream.receive(), RelayMessage(to_host));
        EXPECT_EQ(viewer->receive(), RelayMessage(to_viewer));
    }

    // Many small frames in one write arrive as many frames, in order.
    Bytes burst;
    for (std::uint8_t i = 0; i < 50; ++i) {
        auto frame = protocol::encode_relay_frame(protocol::Data{{i}});
        burst.insert(burst.end(), frame->begin(), frame->end());
    }
    host.stream.send_raw(burst);
    // One read may decode many of these frames. The client keeps the surplus in pending_ and hands
    // out one message per call.
    for (std::uint8_t i = 0; i < 50; ++i) {
        ASSERT_EQ(viewer->receive(), RelayMessage(protocol::Data{{i}}));
    }
}

TEST_F(RelayPairing, ViewerLeavingSendsHostPairEndAndFreesIt) {
    HostClient host(relay.tcp());
    const std::uint64_t host_id = host.registered_id();
    // The host keeps one connection through all rounds, so rounds two and three pair only if the
    // viewer before them was fully let go.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        auto viewer = connect_viewer(relay.tcp(), host_id);
        pair_viewer(*viewer, host);
        viewer->close();
        // Reading PairEnd here also keeps the next viewer from connecting while the host is still
        // busy, and leaves the host's stream empty for pair_viewer.
        EXPECT_EQ(host.stream.receive(), RelayMessage(protocol::PairEnd{}));
    }
    EXPECT_TRUE(eventually([&] { return relay.stats().pairings == 0; }));
}

TEST_F(RelayPairing, HostPairEndClosesTheViewerAfterItsData) {
    HostClient host(relay.tcp());
    const std::uint64_t host_id = host.registered_id();
    auto viewer = connect_viewer(relay.tcp(), host_id);
    pair_viewer(*viewer, host);

    // The end follows right behind the data, so a relay that closed the viewer at once would lose
    // these two bytes.
    host.stream.send(protocol::Data{{7, 7}});
    host.stream.send(protocol::PairEnd{});
    EXPECT_EQ(viewer->receive(), RelayMessage(protocol::Data{{7, 7}}));
    // The text "closed" stands for an orderly end of the stream; a reset or a time-out would give
    // another error.
    EXPECT_EQ(viewer->receive().error(), "closed");

    // The host is idle again and takes the next viewer.
    auto next = connect_viewer(relay.tcp(), host_id);
    EXPECT_NO_THROW(pair_viewer(*next, host));
}

TEST_F(RelayPairing, HostLeavingClosesItsViewer) {
    // Held by pointer so that reset can close the host's connection in the middle of the test.
    auto host = std::make_unique<HostClient>(relay.tcp());
    const std::uint64_t host_id = host->registered_id();
    auto viewer = connect_viewer(relay.tcp(), host_id);
    pair_viewer(*viewer, *host);
    host.reset();
    EXPECT_TRUE(viewer->wait_closed());

    // The ID outlives the connection, which is why the answer is Offline and not NotRegistered.
    auto late = connect_viewer(relay.tcp(), host_id);
    EXPECT_EQ(late->receive(), RelayMessage(protocol::Refused{RefuseReason::Offline}));
}

TEST_F(RelayPairing, LogsEventsButNoTokens) {
    HostClient host(relay.tcp());
    const std::uint64_t host_id = host.registered_id();
    auto viewer = connect_viewer(relay.tcp(), host_id);
    auto token = pair_viewer(*viewer, host);
    viewer->close();
    (void)host.stream.receive();

    const std::string id_text = std::to_string(host_id);
    // The log is written by a thread of its own.
    EXPECT_TRUE(eventually([&] { return log.contains("pair-end host=" + id_text); }));
    // Registration and pairing came before the pair end that was just waited for, so these two
    // lines need no wait of their own.
    EXPECT_TRUE(log.contains("register host=" + id_text));
    EXPECT_TRUE(log.contains("paired host=" + id_text));
    static constexpr char digits[] = "0123456789abcdef";
    std::string token_hex;
    for (auto byte : token) {
        // High half first, so the byte 0x3f becomes "3f".
        token_hex += digits[byte >> 4];
        token_hex += digits[byte & 15];
    }
    for (const auto& line : log.lines()) {
        // Looks for the first eight digits, four bytes of the token, so that a shortened token in
        // the log is found too.
        EXPECT_EQ(line.find(token_hex.substr(0, 8)), std::string::npos) << line;
    }
}

TEST(RelayAttempts, TooManyConnectsFromOneAddressAreRefused) {
    TempDir dir;
    auto config = test_config(dir.path());
    config.connect_limit = 3;
    // An hour outlasts the test, so no attempt drops out of the count while it runs.
    config.connect_window = std::chrono::hours(1);
    RunningRelay relay(config);
    HostClient host(relay.tcp());
    const std::uint64_t host_id = host.registered_id();
    const std::uint64_t unknown_id = host_id == 9999999999 ? 1000000000 : host_id + 1;

    // These use up the budget of three although each one fails. The host's registration above is
    // not counted against it, or the third Connect would already get TooManyAttempts.
    for (int i = 0; i < 3; ++i) {
        auto viewer = connect_viewer(relay.tcp(), unknown_id);
        EXPECT_EQ(viewer->receive(), RelayMessage(protocol::Refused{RefuseReason::NotRegistered}));
    }
    // Over the budget even a Connect that would succeed is refused.
    auto viewer = connect_viewer(relay.tcp(), host_id);
    EXPECT_EQ(viewer->receive(), RelayMessage(protocol::Refused{RefuseReason::TooManyAttempts}));
    EXPECT_TRUE(viewer->wait_closed());
}

}  // namespace
}  // namespace kestrum::tools::relay::testing
