/*
 * Drives a relay over real loopback sockets with clients that break the protocol, stall, crowd in
 * or refuse to read, and checks that the damage stays with them. Tests based on the fixture get a
 * fresh data folder and a relay with 300 ms time limits; the connection-cap test starts a second
 * relay of its own. Raw bytes go out through StreamClient, and the verdict is read back as a
 * message, a closed stream or a counter from stats(). The relay runs on another thread, so
 * counters that may lag behind the sockets are polled with eventually().
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <thread>

#include "relay_harness.hpp"

namespace kestrum::tools::relay::testing {
namespace {

using namespace std::chrono_literals;
using protocol::RefuseReason;

// Typed as RelayMessage so that it compares directly with the result of receive(); a time-out or a
// closed stream holds an error string instead and compares unequal.
const RelayMessage kRejected = protocol::Refused{RefuseReason::Rejected};

// Joins the encoded messages into one byte string, so a case can send several frames in one write.
// The encoder's result is used unchecked: pass only messages that can be encoded.
Bytes frames(std::initializer_list<RelayMessage> messages) {
    Bytes out;
    for (const auto& message : messages) {
        auto frame = protocol::encode_relay_frame(message);
        out.insert(out.end(), frame->begin(), frame->end());
    }
    return out;
}

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class RelayRobustness : public ::testing::Test {
  protected:
    // The short limits let the tests that wait for a time-out finish quickly. A test that pauses
    // before Hello or before answering the challenge must stay under 300 ms.
    static RelayConfig config_for(const std::filesystem::path& dir) {
        auto config = test_config(dir);
        config.hello_timeout = 300ms;
        config.answer_timeout = 300ms;
        config.max_connections = 64;
        return config;
    }

    // Must stay declared before relay: the relay's configuration needs the path, and destruction
    // in reverse order stops the relay before its folder is removed.
    TempDir dir;
    RunningRelay relay{config_for(dir.path())};
};

TEST_F(RelayRobustness, MalformedOrOutOfOrderStreamsAreRejectedAndClosed) {
    const Bytes viewer_hello = frames({protocol::Hello{protocol::Role::Viewer}});
    const Bytes host_hello = frames({protocol::Hello{protocol::Role::Host}});
    struct Case {
        const char* name;
        Bytes bytes;
    };
    // Read as a frame, the first four characters "GET " are the length 0x47455420, over a thousand
    // million bytes.
    const std::string http = "GET / HTTP/1.1\r\nHost: relay\r\n\r\n";
    // A frame is a four-byte big-endian length, then a tag and its payload, which the length
    // counts together. {0, 1, 0, 1} therefore announces 65537 bytes, and {0, 0, 0, 1, 12} is a
    // lone tag 12. In the nine-digit case length 9 covers tag 7 and an eight-byte id, 0x3b9ac9ff =
    // 999999999, one below the smallest ten-digit number.
    const Case cases[] = {
        {"text instead of frames", Bytes(http.begin(), http.end())},
        {"frame length 0", {0, 0, 0, 0}},
        {"frame length 65537", {0, 1, 0, 1}},
        {"unknown tag", {0, 0, 0, 1, 12}},
        {"Hello with role 3", {0, 0, 0, 2, 1, 3}},
        {"Connect before Hello", frames({protocol::Connect{1234567890}})},
        {"Data before Hello", frames({protocol::Data{{1}}})},
        {"viewer says Hello twice", concat(viewer_hello, viewer_hello)},
        {"viewer sends Data instead of Connect", concat(viewer_hello, frames({protocol::Data{}}))},
        {"viewer asks for a nine-digit id",
         concat(viewer_hello, {0, 0, 0, 9, 7, 0, 0, 0, 0, 0x3b, 0x9a, 0xc9, 0xff})},
        {"viewer sends a relay message", concat(viewer_hello, frames({protocol::Accepted{}}))},
        {"host answers the challenge with Connect",
         concat(host_hello, frames({protocol::Connect{1234567890}}))},
        {"host answers with PairEnd", concat(host_hello, frames({protocol::PairEnd{}}))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StreamClient client(relay.tcp());
        client.send_raw(c.bytes);
        auto reply = client.receive();
        // After a valid host Hello the challenge comes first, and the refusal is the message after
        // it. The other cases get the refusal straight away.
        if (reply && std::holds_alternative<protocol::HostChallenge>(*reply)) {
            reply = client.receive();
        }
        EXPECT_EQ(reply, kRejected);
        EXPECT_TRUE(client.wait_closed());
    }
}

TEST_F(RelayRobustness, OutOfOrderMessagesAfterPairingEndTheConnection) {
    HostClient host(relay.tcp());
    const std::uint64_t host_id = host.registered_id();

    auto viewer = connect_viewer(relay.tcp(), host_id);
    pair_viewer(*viewer, host);
    viewer->send(protocol::Connect{host_id});
    EXPECT_EQ(viewer->receive(), kRejected);
    // The viewer's mistake ends only the pairing: the host is told so and keeps its connection,
    // which the next step uses.
    EXPECT_EQ(host.stream.receive(), RelayMessage(protocol::PairEnd{}));

    // A registered host speaking out of turn is dropped too, and goes offline.
    host.stream.send(protocol::Hello{protocol::Role::Host});
    EXPECT_EQ(host.stream.receive(), kRejected);
    EXPECT_TRUE(host.stream.wait_closed());
    // Connecting only after the host's stream has ended keeps this lookup from racing with the
    // relay dropping the host.
    auto late = connect_viewer(relay.tcp(), host_id);
    EXPECT_EQ(late->receive(), RelayMessage(protocol::Refused{RefuseReason::Offline}));
}

TEST_F(RelayRobustness, SilentOrStalledClientsAreClosedAfterTheirTimeLimit) {
    struct Case {
        const char* name;
        Bytes bytes;
    };
    // The second case announces two bytes but sends just the tag, so the role never comes. The
    // last two get past Hello and then stall at the following step.
    const Case cases[] = {
        {"says nothing", {}},
        {"stops inside the first frame", {0, 0, 0, 2, 1}},
        {"viewer never sends Connect", frames({protocol::Hello{protocol::Role::Viewer}})},
        {"host never answers the challenge", frames({protocol::Hello{protocol::Role::Host}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StreamClient client(relay.tcp());
        client.send_raw(c.bytes);
        EXPECT_TRUE(client.wait_closed());
    }
    // A client can see its stream end before the relay has updated its count, hence the polling.
    EXPECT_TRUE(eventually([&] { return relay.stats().open_connections == 0; }));
}

TEST_F(RelayRobustness, ConnectionsOverTheCapAreClosedAtOnce) {
    TempDir other_dir;
    auto config = test_config(other_dir.path());
    config.max_connections = 2;
    RunningRelay small(config);
    StreamClient first(small.tcp());
    StreamClient second(small.tcp());
    // connect() can succeed before the relay has accepted the connection. Without this wait the
    // third client could arrive while fewer than two are counted.
    ASSERT_TRUE(eventually([&] { return small.stats().open_connections == 2; }));
    StreamClient third(small.tcp());
    EXPECT_TRUE(third.wait_closed());

    // The two admitted connections still work.
    first.send(protocol::Hello{protocol::Role::Host});
    EXPECT_TRUE(std::holds_alternative<protocol::HostChallenge>(*first.receive()));
}

// The viewer never reads while the host sends as fast as it can. The relay must stop reading
// from the host instead of queueing: the host's writes stop completing, and the relay never
// holds more than about one frame for the viewer.
TEST_F(RelayRobustness, ViewerThatNeverReadsThrottlesTheHost) {
    HostClient host(relay.tcp());
    const std::uint64_t host_id = host.registered_id();
    auto viewer = connect_small_buffer_viewer(relay.tcp(), host_id);
    pair_viewer(*viewer, host);

    const protocol::Data message{pattern_bytes(protocol::kMaxDataPayload, 5)};
    const Bytes frame = *protocol::encode_relay_frame(message);
    constexpr std::size_t kFrameLimit = 4000;  // 240 MB: far beyond any socket buffering
    std::size_t frames_sent = 0;
    // Bytes of the current frame already written. A non-blocking send may take only part of a
    // frame, and the next one must go on from there or the stream loses its framing.
    std::size_t offset = 0;
    bool stalled = false;
    while (frames_sent < kFrameLimit) {
        ssize_t n = ::send(host.stream.fd(), frame.data() + offset, frame.size() - offset,
                           MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            offset += static_cast<std::size_t>(n);
            if (offset == frame.size()) {
                offset = 0;
                ++frames_sent;
            }
            continue;
        }
        ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
        pollfd writable{host.stream.fd(), POLLOUT, 0};
        // No room for a whole second counts as a stall; after a shorter pause the loop goes on
        // sending.
        if (::poll(&writable, 1, 1000) == 0) {
            stalled = true;
            break;
        }
    }
    RecordProperty("frames_before_stall", static_cast<int>(frames_sent));
    EXPECT_TRUE(stalled);
    EXPECT_LT(frames_sent, kFrameLimit);
    // One full frame plus 1024 bytes of slack is all the relay may ever have held.
    EXPECT_LE(relay.stats().peak_queued_bytes, frame.size() + 1024);

    // Once the viewer reads, everything arrives intact and in order.
    const std::size_t expected = frames_sent + (offset > 0 ? 1 : 0);
    // This send can block until the viewer reads, so it needs its own thread; on the test's thread
    // it could wait for a reader that never starts.
    std::thread finish([&] {
        if (offset > 0) {
            host.stream.send_raw(ByteView(frame).subspan(offset));
        }
    });
    std::size_t received = 0;
    // Leaves the loop on a mismatch instead of asserting, because returning with the thread
    // unjoined would terminate the program.
    for (; received < expected; ++received) {
        auto got = viewer->receive();
        if (!got || *got != RelayMessage(message)) {
            break;
        }
    }
    finish.join();
    EXPECT_EQ(received, expected);
    EXPECT_LE(relay.stats().peak_queued_bytes, frame.size() + 1024);
}

TEST_F(RelayRobustness, MisbehavingClientsDoNotDisturbAWorkingPair) {
    HostClient host(relay.tcp());
    auto viewer = connect_viewer(relay.tcp(), host.registered_id());
    pair_viewer(*viewer, host);

    StreamClient silent(relay.tcp());
    StreamClient garbage(relay.tcp());
    // Announces a length of 0xffffffff, while the half frame below promises 0x1000 = 4096 bytes
    // and delivers two.
    garbage.send_raw(Bytes{0xff, 0xff, 0xff, 0xff, 1, 2, 3});
    StreamClient half_frame(relay.tcp());
    half_frame.send_raw(Bytes{0, 0, 0x10, 0, 11, 0x0f});
    DatagramClient noise;
    noise.send_to(relay.udp(), pattern_bytes(700, 3));

    for (int round = 0; round < 20; ++round) {
        // Sizes change every round and the seeds differ by direction, so a repeated, stale or
        // misdirected message would not compare equal.
        const protocol::Data to_host{pattern_bytes(1000 + round, 1)};
        const protocol::Data to_viewer{pattern_bytes(2000 + round, 2)};
        viewer->send(to_host);
        host.stream.send(to_viewer);
        ASSERT_EQ(host.stream.receive(), RelayMessage(to_host));
        ASSERT_EQ(viewer->receive(), RelayMessage(to_viewer));
    }
    EXPECT_EQ(garbage.receive(), kRejected);
    EXPECT_TRUE(silent.wait_closed());
    EXPECT_TRUE(half_frame.wait_closed());

    // Still paired after the others were dropped.
    viewer->send(protocol::Data{{42}});
    EXPECT_EQ(host.stream.receive(), RelayMessage(protocol::Data{{42}}));
}

}  // namespace
}  // namespace kestrum::tools::relay::testing
