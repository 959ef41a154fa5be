// A peer that stops reading must not hold its pairing, nor hide what the other side says.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <thread>

#include "relay_harness.hpp"

namespace kestrum::tools::relay::testing {
namespace {

using namespace std::chrono_literals;
using protocol::RefuseReason;

Bytes frame_of(const protocol::HostRelayMessage& message) {
    return *protocol::encode_host_relay_frame(message);
}

// Sends as many copies of `frame` as the socket takes within a moment; returns how many.
std::size_t send_until_stalled(int fd, const Bytes& frame, std::size_t limit) {
    std::size_t sent = 0;
    std::size_t offset = 0;
    while (sent < limit) {
        const ssize_t n =
            ::send(fd, frame.data() + offset, frame.size() - offset, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            offset += static_cast<std::size_t>(n);
            if (offset == frame.size()) {
                offset = 0;
                ++sent;
            }
            continue;
        }
        pollfd writable{fd, POLLOUT, 0};
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            break;
        }
        if (::poll(&writable, 1, 300) == 0) {
            break;
        }
    }
    return sent;
}

TEST(RelayForwarding, ViewerThatTakesNothingIsDroppedAndTheHostFreed) {
    TempDir dir;
    auto config = test_config(dir.path());
    config.write_timeout = 500ms;
    RunningRelay relay(config);
    HostClient host(relay.tcp());
    const std::uint64_t host_id = host.registered_id();
    auto frozen = connect_small_buffer_viewer(relay.tcp(), host_id);
    pair_viewer(*frozen, host);

    const Bytes data = frame_of(protocol::Data{pattern_bytes(protocol::kMaxDataPayload, 1)});
    send_until_stalled(host.stream.fd(), data, 200);

    // The relay gives up on the viewer and tells the host, whose stream it still reads.
    std::optional<RelayMessage> reply;
    while (auto message = host.stream.receive()) {
        if (!std::holds_alternative<protocol::Data>(*message)) {
            reply = *message;
            break;
        }
    }
    EXPECT_EQ(reply, RelayMessage(protocol::PairEnd{}));
    auto next = connect_viewer(relay.tcp(), host_id);
    EXPECT_NO_THROW(pair_viewer(*next, host));
}

TEST(RelayForwarding, HostPairEndBehindDataForAStalledViewerIsActedOn) {
    TempDir dir;
    auto config = test_config(dir.path());
    config.write_timeout = 60s;  // only the PairEnd can free the host here
    RunningRelay relay(config);
    HostClient host(relay.tcp());
    const std::uint64_t host_id = host.registered_id();
    auto frozen = connect_small_buffer_viewer(relay.tcp(), host_id);
    pair_viewer(*frozen, host);

    // Two full frames do not fit the unread viewer's buffers: the relay is stuck writing the
    // first when the PairEnd arrives.
    Bytes burst = frame_of(protocol::Data{pattern_bytes(protocol::kMaxDataPayload, 2)});
    const Bytes second = frame_of(protocol::Data{pattern_bytes(protocol::kMaxDataPayload, 3)});
    const Bytes end = frame_of(protocol::PairEnd{});
    burst.insert(burst.end(), second.begin(), second.end());
    burst.insert(burst.end(), end.begin(), end.end());
    host.stream.send_raw(burst);

    EXPECT_TRUE(eventually([&] { return relay.stats().pairings == 0; }));
    auto next = connect_viewer(relay.tcp(), host_id);
    EXPECT_NO_THROW(pair_viewer(*next, host));
}

TEST(RelayForwarding, CompleteDataBeforeABadFrameIsDelivered) {
    TempDir dir;
    RunningRelay relay(test_config(dir.path()));
    HostClient host(relay.tcp());
    auto viewer = connect_viewer(relay.tcp(), host.registered_id());
    pair_viewer(*viewer, host);

    const protocol::Data last{pattern_bytes(300, 4)};
    Bytes stream = frame_of(last);
    stream.insert(stream.end(), {0xff, 0xff, 0xff, 0xff, 1, 2});
    viewer->send_raw(stream);

    EXPECT_EQ(host.stream.receive(), RelayMessage(last));
    EXPECT_EQ(host.stream.receive(), RelayMessage(protocol::PairEnd{}));
    EXPECT_EQ(viewer->receive(), RelayMessage(protocol::Refused{RefuseReason::Rejected}));
}

// What a host sent for a viewer that has left never reaches the next one: a host that speaks
// the extensions answers the relay's PairEnd, and is not paired again before it has.
TEST(RelayHostExtensions, HostDataMeantForALeftViewerNeverReachesTheNext) {
    TempDir dir;
    RunningRelay relay(test_config(dir.path()));
    HostClient host(relay.tcp(), protocol::Identity::generate(), {}, true);
    const std::uint64_t host_id = host.registered_id();
    auto first = connect_viewer(relay.tcp(), host_id);
    pair_viewer(*first, host);
    first->close();
    ASSERT_EQ(host.stream.receive(), RelayMessage(protocol::PairEnd{}));

    host.stream.send(protocol::Data{{0xde, 0xad}});  // written before it saw the PairEnd
    auto early = connect_viewer(relay.tcp(), host_id);
    EXPECT_EQ(early->receive(), RelayMessage(protocol::Refused{RefuseReason::Busy}));

    host.stream.send(protocol::PairEnd{});
    std::unique_ptr<StreamClient> next;
    ASSERT_TRUE(eventually([&] {
        next = connect_viewer(relay.tcp(), host_id);
        auto answer = next->receive();
        return answer == RelayMessage(protocol::Accepted{});
    }));
    auto paired = next->receive();
    ASSERT_TRUE(paired && std::holds_alternative<protocol::Paired>(*paired));
    ASSERT_TRUE(host.stream.receive_host());
    const protocol::Data fresh{{1, 2, 3}};
    host.stream.send(fresh);
    EXPECT_EQ(next->receive(), RelayMessage(fresh));
}

// A host of version 2 turns its viewer away with a reason: the viewer is told it, the pairing
// ends, and the host stays online for the next viewer.
TEST(RelayHostExtensions, HostRefusalReachesItsViewerAndEndsThePairing) {
    TempDir dir;
    RunningRelay relay(test_config(dir.path()));
    HostClient host(relay.tcp(), protocol::Identity::generate(), {},
                    protocol::kHostRefusalsVersion);
    const std::uint64_t host_id = host.registered_id();
    const protocol::Refused too_many{RefuseReason::TooManyAttempts};

    auto turned_away = connect_viewer(relay.tcp(), host_id);
    pair_viewer(*turned_away, host);
    const protocol::Data viewer_hello{{7, 7, 7}};
    turned_away->send(viewer_hello);
    ASSERT_EQ(host.stream.receive(), RelayMessage(viewer_hello));
    host.stream.send(too_many);
    EXPECT_EQ(turned_away->receive(), RelayMessage(too_many));
    EXPECT_TRUE(turned_away->wait_closed());

    // Paired again at once: the refusal ended the pairing, no PairEnd is awaited.
    auto next = connect_viewer(relay.tcp(), host_id);
    pair_viewer(*next, host);
    const protocol::Data fresh{{1, 2, 3}};
    host.stream.send(fresh);
    EXPECT_EQ(next->receive(), RelayMessage(fresh));

    // A refusal that crosses the relay's PairEnd answers it, as the host's PairEnd would.
    next->close();
    ASSERT_EQ(host.stream.receive(), RelayMessage(protocol::PairEnd{}));
    host.stream.send(too_many);
    std::unique_ptr<StreamClient> third;
    ASSERT_TRUE(eventually([&] {
        third = connect_viewer(relay.tcp(), host_id);
        return third->receive() == RelayMessage(protocol::Accepted{});
    }));
    auto paired = third->receive();
    EXPECT_TRUE(paired && std::holds_alternative<protocol::Paired>(*paired));

    // A host of a later version is answered with this relay's version, and served.
    HostClient later(relay.tcp(), protocol::Identity::generate(), {},
                     protocol::kHostProtocolVersion + 1);
    EXPECT_NO_THROW(later.registered_id());
}

// A relay's own refusals are for the viewers; a host of version 1 sending one breaks the
// protocol, as it always did, and a version 1 host hears no HostHello.
TEST(RelayHostExtensions, RefusalFromAVersionOneHostEndsItsConnection) {
    TempDir dir;
    RunningRelay relay(test_config(dir.path()));
    HostClient host(relay.tcp(), protocol::Identity::generate(), {}, 1);
    const std::uint64_t host_id = host.registered_id();
    auto viewer = connect_viewer(relay.tcp(), host_id);
    pair_viewer(*viewer, host);
    host.stream.send(protocol::Refused{RefuseReason::TooManyAttempts});
    EXPECT_EQ(host.stream.receive(), RelayMessage(protocol::Refused{RefuseReason::Rejected}));
    EXPECT_TRUE(viewer->wait_closed());
}

TEST(RelayHostExtensions, KeepalivesAnsweredSilenceDroppedViewerSourceTold) {
    TempDir dir;
    auto config = test_config(dir.path());
    config.host_silence = 400ms;
    RunningRelay relay(config);
    HostClient host(relay.tcp(), protocol::Identity::generate(), {}, true);
    const std::uint64_t host_id = host.registered_id();

    for (int i = 0; i < 4; ++i) {
        std::this_thread::sleep_for(150ms);
        host.stream.send_host(protocol::Keepalive{});
        ASSERT_EQ(host.stream.receive_host(), protocol::HostRelayMessage(protocol::Keepalive{}));
    }

    StreamClient viewer(relay.tcp(), 0, "127.0.0.77");
    viewer.send(protocol::Hello{protocol::Role::Viewer});
    viewer.send(protocol::Connect{host_id});
    EXPECT_EQ(viewer.receive(), RelayMessage(protocol::Accepted{}));
    auto paired = viewer.receive();
    auto told = host.stream.receive_host();
    ASSERT_TRUE(told && std::holds_alternative<protocol::PairedFrom>(*told));
    const auto& from = std::get<protocol::PairedFrom>(*told);
    EXPECT_EQ(RelayMessage(protocol::Paired{from.token}), paired);
    EXPECT_FALSE(from.source.v6);
    EXPECT_EQ((std::array<std::uint8_t, 4>{from.source.address[0], from.source.address[1],
                                           from.source.address[2], from.source.address[3]}),
              (std::array<std::uint8_t, 4>{127, 0, 0, 77}));
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(viewer.fd(), reinterpret_cast<sockaddr*>(&local), &length);
    EXPECT_EQ(from.source.port, ntohs(local.sin_port));

    // A host that falls silent is dropped, its viewer with it.
    EXPECT_TRUE(host.stream.wait_closed());
    EXPECT_TRUE(viewer.wait_closed());

    // A host that opened with Hello{Host} hears nothing of all this and has no time limit.
    HostClient plain(relay.tcp());
    const std::uint64_t plain_id = plain.registered_id();
    std::this_thread::sleep_for(600ms);
    auto next = connect_viewer(relay.tcp(), plain_id);
    EXPECT_NO_THROW(pair_viewer(*next, plain));
}

}  // namespace
}  // namespace kestrum::tools::relay::testing
