/*
 * Exercises the client side of a relay connection against a scripted fake relay on loopback.
 * connect_relay sends Hello and Connect over the stream, waits for Accepted and then Paired, and
 * sends the pairing token once over UDP; the link it returns holds a reader half and a writer
 * half. A test gives the relay its steps, connects, checks the outcome and then calls finish,
 * which drives the io_context until the relay is done. The last two tests skip this negotiation
 * and load both halves at the same time, over plain TCP and over TLS.
 */
#include <gtest/gtest.h>

#if defined(__linux__)
#include <unistd.h>
#endif

#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "link/relay_link.hpp"
#include "support/fake_relay.hpp"
#include "support/run.hpp"
#include "support/test_certs.hpp"

namespace kestrum::link {
namespace {

using namespace protocol;
using testing::CloseStream;
using testing::FakeRelay;
using testing::Play;
using testing::ReceiveMessages;
using testing::RelayPeer;
using testing::RelayStep;
using testing::SendBytes;
using testing::SendMessages;

// A valid id has ten digits; InvalidHostIdStopsAfterHello tries values outside that range.
constexpr std::uint64_t kHostId = 1234567890;
constexpr PairingToken kToken = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                                 0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};

const RelayStep kViewerOpening = ReceiveMessages{2};  // Hello, Connect

// Runs the negotiation to its end, so the caller gets either a paired link or the error that
// stopped it. The fake relay speaks plain TCP here, so the last setting can stay empty.
std::expected<RelayLink, LinkError> connect(asio::io_context& io, FakeRelay& relay,
                                            std::uint64_t host_id = kHostId) {
    return testing::run(
        io, connect_relay(RelaySettings{relay.tcp_endpoint(), relay.udp_endpoint(), {}}, host_id));
}

// Call this last, when the stream is ending: callers have let the link go out of scope, closed it,
// got no link at all, or scripted the relay to close. The relay's own findings surface only here,
// so a test that leaves this out would miss a script that went wrong.
void finish(asio::io_context& io, FakeRelay& relay) {
    testing::run_until(io, [&] { return relay.finished(); });
    EXPECT_EQ(relay.failure(), "");
}

Bytes frames(std::initializer_list<RelayMessage> messages) {
    Bytes bytes;
    for (const auto& message : messages) {
        // The result is used without a check, so pass only messages that can be encoded. Frames
        // are joined without a gap, which lets a test put several answers into a single write.
        const auto frame = encode_relay_frame(message);
        bytes.insert(bytes.end(), frame->begin(), frame->end());
    }
    return bytes;
}

Bytes filled(std::size_t size, std::uint8_t value) {
    return Bytes(size, value);
}

TEST(ConnectRelay, PairsAndRegistersTheMediaPathOnce) {
    asio::io_context io;
    FakeRelay relay(io, {kViewerOpening, SendMessages{{Accepted{}, Paired{kToken}}}});
    {
        auto link = connect(io, relay);
        ASSERT_TRUE(link);
        EXPECT_EQ(link->pairing_token, kToken);
        // The link reports the UDP address from the settings, and its own media socket is IPv4.
        EXPECT_EQ(link->relay_udp_address, relay.udp_endpoint());
        ASSERT_TRUE(link->udp_socket);
        EXPECT_TRUE(link->udp_socket->local_endpoint().address().is_v4());

        const auto datagrams = relay.take_datagrams();
        // Exactly one datagram, made of the 16 token bytes and nothing else. The second
        // take_datagrams call after finish shows that no repeat followed while the link was shut
        // down.
        ASSERT_EQ(datagrams.size(), 1u);
        EXPECT_EQ(datagrams[0], Bytes(kToken.begin(), kToken.end()));
    }
    finish(io, relay);
    EXPECT_EQ(relay.received(), (std::vector<RelayMessage>{Hello{Role::Viewer}, Connect{kHostId}}));
    // Four length bytes, most significant first, then the body they count: 2 bytes, the tag 1 for
    // Hello and the role 2 for Viewer. Fixing the raw bytes catches a change in the encoding that
    // a round trip through the same code would hide.
    const Bytes hello_frame = {0, 0, 0, 2, 1, 2};
    ASSERT_GE(relay.received_bytes().size(), hello_frame.size());
    EXPECT_TRUE(std::equal(hello_frame.begin(), hello_frame.end(), relay.received_bytes().begin()));
    EXPECT_TRUE(relay.take_datagrams().empty());
}

// The media socket asks for a buffer that holds a whole 1080p key frame and settles for what
// it gets: never less than the system's default, and what it reports is what the socket has.
TEST(ConnectRelay, MediaSocketGetsALargeReceiveBuffer) {
    asio::io_context io;
    asio::ip::udp::socket plain(io, asio::ip::udp::v4());
    // The size before the call is the lower bound: asking for more must not shrink the buffer when
    // the system caps the request.
    asio::socket_base::receive_buffer_size initial;
    plain.get_option(initial);
    const std::size_t granted = enlarge_socket_buffers(plain, kUdpReceiveBuffer);
    asio::socket_base::receive_buffer_size now;
    plain.get_option(now);
    // The return value has to match what the socket reports afterwards, not the size that was
    // asked for.
    EXPECT_EQ(granted, static_cast<std::size_t>(now.value()));
    EXPECT_GE(granted, static_cast<std::size_t>(initial.value()));
#if defined(__linux__)
    if (::geteuid() == 0) {  // past net.core.rmem_max only with the privilege to do so
        EXPECT_GE(granted, kUdpReceiveBuffer);
    }
#endif

    FakeRelay relay(io, {kViewerOpening, SendMessages{{Accepted{}, Paired{kToken}}}});
    {
        auto link = connect(io, relay);
        ASSERT_TRUE(link);
        asio::socket_base::receive_buffer_size media;
        link->udp_socket->get_option(media);
        // The same size as on the plain socket above shows that connect_relay enlarges its media
        // socket in the same way, so the link does not run on the default buffer.
        EXPECT_EQ(static_cast<std::size_t>(media.value()), granted);
    }
    finish(io, relay);
}

// Six reasons in two positions make twelve runs, each with its own io_context and relay so that
// nothing carries over.
TEST(ConnectRelay, RefusalAsFirstOrSecondAnswerCarriesItsReason) {
    for (auto reason :
         {RefuseReason::NotRegistered, RefuseReason::Offline, RefuseReason::Busy,
          RefuseReason::TooManyAttempts, RefuseReason::ResumeFailed, RefuseReason::Rejected}) {
        for (bool after_accepted : {false, true}) {
            SCOPED_TRACE(::testing::Message()
                         << "reason " << int(reason) << " after accepted " << after_accepted);
            asio::io_context io;
            std::vector<RelayMessage> answers;
            if (after_accepted) {
                answers.push_back(Accepted{});
            }
            answers.push_back(Refused{reason});
            FakeRelay relay(io, {kViewerOpening, SendMessages{answers}});
            const auto link = connect(io, relay);
            ASSERT_FALSE(link);
            EXPECT_EQ(link.error(), LinkError::refused(reason));
            finish(io, relay);
            // The token arrives with Paired, so a refused client has nothing to register and must
            // leave the UDP port alone.
            EXPECT_TRUE(relay.take_datagrams().empty());
        }
    }
}

TEST(ConnectRelay, UnexpectedAnswersAreProtocolErrors) {
    // Answers are raw bytes because some of them cannot be produced by the encoder. In {0, 0, 0,
    // 2, 10, 7} the length is 2, the tag 10 is a refusal and 7 is no known reason; {0, 0, 0, 1,
    // 12} has a valid length but a tag that nothing uses.
    const struct {
        const char* label;
        Bytes answer;
    } cases[] = {
        {"Paired without Accepted", frames({Paired{kToken}})},
        {"Data first", frames({Data{{1, 2, 3}}})},
        {"Accepted twice", frames({Accepted{}, Accepted{}})},
        {"Data instead of Paired", frames({Accepted{}, Data{}})},
        {"host-side message", frames({HostRegistered{kHostId}})},
        {"Hello back", frames({Hello{Role::Host}})},
        {"zero-length frame", {0, 0, 0, 0}},
        {"unknown tag", {0, 0, 0, 1, 12}},
        {"refusal reason out of range", {0, 0, 0, 2, 10, 7}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        asio::io_context io;
        FakeRelay relay(io, {kViewerOpening, SendBytes{c.answer}});
        const auto link = connect(io, relay);
        ASSERT_FALSE(link);
        EXPECT_EQ(link.error(), LinkError::protocol());
        finish(io, relay);
        EXPECT_TRUE(relay.take_datagrams().empty());
    }
}

TEST(ConnectRelay, StreamClosedBeforeAnAnswerIsUnexpectedEof) {
    // The third script announces 17 bytes, the tag 9 and a 16-byte token, but delivers only 3 of
    // them. A frame cut off in the middle must be reported like a close between frames, not as a
    // protocol error.
    const std::vector<std::vector<RelayStep>> scripts = {
        {kViewerOpening, CloseStream{}},
        {kViewerOpening, SendMessages{{Accepted{}}}, CloseStream{}},
        {kViewerOpening, SendBytes{{0, 0, 0, 17, 9, 1, 2}}, CloseStream{}},  // half a Paired
    };
    for (const auto& script : scripts) {
        asio::io_context io;
        FakeRelay relay(io, script);
        const auto link = connect(io, relay);
        ASSERT_FALSE(link);
        EXPECT_EQ(link.error(), LinkError::io(IoKind::UnexpectedEof));
        finish(io, relay);
    }
}

TEST(ConnectRelay, InvalidHostIdStopsAfterHello) {
    // The first two values lie just outside the ten-digit range: one below 1,000,000,000 and one
    // above 9,999,999,999.
    for (std::uint64_t host_id : {999999999ull, 10000000000ull, 0ull}) {
        SCOPED_TRACE(host_id);
        asio::io_context io;
        FakeRelay relay(io, {});
        const auto link = connect(io, relay, host_id);
        ASSERT_FALSE(link);
        EXPECT_EQ(link.error(), LinkError::protocol());
        finish(io, relay);
        // Only the Hello frame went out. Connect is rejected before a single byte of it reaches
        // the stream, so the relay never sees a partial frame.
        EXPECT_EQ(relay.received_bytes(), (Bytes{0, 0, 0, 2, 1, 2}));
    }
}

TEST(ConnectRelay, UnreachableRelayIsIo) {
    asio::io_context io;
    asio::ip::tcp::endpoint closed;
    {
        asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
        closed = acceptor.local_endpoint();
    }
    const auto link = testing::run(
        io, connect_relay(RelaySettings{closed, {asio::ip::address_v4::loopback(), 7071}, {}},
                          kHostId));
    ASSERT_FALSE(link);
    // Only the kind is compared, which leaves the exact I/O cause open.
    EXPECT_EQ(link.error().kind, LinkErrorKind::Io);
}

TEST(ConnectRelay, Ipv6RelayUdpAddressFailsWithIo) {
    asio::io_context io;
    FakeRelay relay(io, {kViewerOpening, SendMessages{{Accepted{}, Paired{kToken}}}});
    // The relay's real UDP port under an IPv6 address. The exchange over TCP succeeds up to
    // Paired, and the failure comes afterwards, because the media socket is IPv4 and cannot send
    // to an IPv6 address.
    const asio::ip::udp::endpoint v6_relay(asio::ip::address_v6::loopback(),
                                           relay.udp_endpoint().port());
    const auto link =
        testing::run(io, connect_relay(RelaySettings{relay.tcp_endpoint(), v6_relay, {}}, kHostId));
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().kind, LinkErrorKind::Io);
    finish(io, relay);
}

TEST(RelayReader, DataBehindPairedComesFromTheSameRead) {
    asio::io_context io;
    // Everything in one write, then the stream closes: a message that needed another read
    // would meet the end of the stream instead.
    FakeRelay relay(
        io, {kViewerOpening, SendMessages{{Accepted{}, Paired{kToken}, Data{{7, 7}}, Data{{8}}}},
             CloseStream{}});
    auto link = connect(io, relay);
    ASSERT_TRUE(link);
    // These bytes may already have been taken from the socket while Paired was being read. The
    // reader in the link must therefore keep its buffer from the negotiation; a fresh reader would
    // lose both messages.
    const auto first = testing::run(io, recv_data(link->reader));
    const auto second = testing::run(io, recv_message(link->reader));
    const auto third = testing::run(io, recv_message(link->reader));
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, (Bytes{7, 7}));
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, RelayMessage(Data{{8}}));
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error(), LinkError::io(IoKind::UnexpectedEof));
    finish(io, relay);
}

TEST(RelayReader, RecvDataAcceptsOnlyData) {
    // A refusal is still possible after pairing and keeps its reason. Other messages are valid
    // frames that have no place in this phase, so recv_data turns them into protocol errors
    // instead of skipping them.
    const struct {
        RelayMessage message;
        LinkError error;
    } cases[] = {
        {Refused{RefuseReason::Busy}, LinkError::refused(RefuseReason::Busy)},
        {Refused{RefuseReason::Rejected}, LinkError::refused(RefuseReason::Rejected)},
        {Accepted{}, LinkError::protocol()},
        {Paired{kToken}, LinkError::protocol()},
        {PairEnd{}, LinkError::protocol()},
        {Hello{Role::Viewer}, LinkError::protocol()},
        {Connect{kHostId}, LinkError::protocol()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message.index());
        asio::io_context io;
        FakeRelay relay(io, {kViewerOpening, SendMessages{{Accepted{}, Paired{kToken}}},
                             SendMessages{{c.message}}});
        {
            auto link = connect(io, relay);
            ASSERT_TRUE(link);
            const auto data = testing::run(io, recv_data(link->reader));
            ASSERT_FALSE(data);
            EXPECT_EQ(data.error(), c.error);
        }
        finish(io, relay);
    }
}

TEST(RelayReader, LargestDataSpansSeveralReads) {
    asio::io_context io;
    const Bytes big = filled(kMaxDataPayload, 0x5A);
    // The one-byte message behind the large one shows that the reader stops exactly at the end of
    // the first frame and keeps what follows.
    FakeRelay relay(io, {kViewerOpening, SendMessages{{Accepted{}, Paired{kToken}}},
                         SendMessages{{Data{big}, Data{{1}}}}});
    {
        auto link = connect(io, relay);
        ASSERT_TRUE(link);
        const auto first = testing::run(io, recv_data(link->reader));
        const auto second = testing::run(io, recv_data(link->reader));
        ASSERT_TRUE(first && second);
        EXPECT_EQ(*first, big);
        EXPECT_EQ(*second, (Bytes{1}));
    }
    finish(io, relay);
}

TEST(RelayWriter, SendsDataAndRejectsWhatCannotBeEncoded) {
    asio::io_context io;
    FakeRelay relay(io, {kViewerOpening, SendMessages{{Accepted{}, Paired{kToken}}}});
    {
        auto link = connect(io, relay);
        ASSERT_TRUE(link);
        const Bytes largest = filled(kMaxDataPayload, 1);
        // One byte above the limit, so this and the accepted payload before it pin the boundary
        // from both sides.
        const Bytes too_large = filled(kMaxDataPayload + 1, 2);
        EXPECT_TRUE(testing::run(io, send_data(link->writer, largest)));
        const auto refused = testing::run(io, send_data(link->writer, too_large));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), LinkError::protocol());
        // An empty payload is valid. It also shows that the writer is still usable after it
        // rejected a message.
        EXPECT_TRUE(testing::run(io, send_data(link->writer, Bytes{})));
        // 5 is no ten-digit host id, so Connect fails in the encoder just as it does during the
        // negotiation.
        const auto bad_connect = testing::run(io, send_message(link->writer, Connect{5}));
        ASSERT_FALSE(bad_connect);
        EXPECT_EQ(bad_connect.error(), LinkError::protocol());
    }
    finish(io, relay);
    const auto& received = relay.received();
    // Hello, Connect and the two accepted Data messages. Had a rejected message left bytes in the
    // stream, the relay would have read another message here or lost the frame boundary.
    ASSERT_EQ(received.size(), 4u);
    EXPECT_EQ(received[2], RelayMessage(Data{filled(kMaxDataPayload, 1)}));
    EXPECT_EQ(received[3], RelayMessage(Data{}));
}

TEST(RelayWriter, WriteToAClosedStreamIsIo) {
    asio::io_context io;
    FakeRelay relay(io, {kViewerOpening, SendMessages{{Accepted{}, Paired{kToken}}}});
    auto link = connect(io, relay);
    ASSERT_TRUE(link);
    // Both halves share one stream, so closing it through the writer also makes the read below
    // fail.
    link->writer.close();
    const auto sent = testing::run(io, send_data(link->writer, Bytes{1, 2, 3}));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind, LinkErrorKind::Io);
    const auto read = testing::run(io, recv_message(link->reader));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, LinkErrorKind::Io);
    finish(io, relay);
}

// --- both halves at once, over plain TCP and TLS ---

// The relay echoes `count` Data messages back to the sender.
Play echo(std::size_t count) {
    // count is captured by value because the lambda outlives this call. The relay handles one
    // message at a time and does not read while it sends, so a client that wrote everything before
    // reading could fill the buffers in both directions and stall.
    return Play{[count](RelayPeer& peer) -> asio::awaitable<void> {
        for (std::size_t i = 0; i < count; ++i) {
            std::vector<RelayMessage> back;
            back.push_back(co_await peer.receive());
            co_await peer.send(back);
        }
    }};
}

Bytes numbered(std::size_t index, std::size_t size) {
    // The low byte fills the payload and the high byte replaces the first one, so the size must be
    // at least 2 for both to survive. Index 300 gives 1, 44, 44 and so on; a piece of another
    // message inside the payload shows up as wrong filler.
    Bytes payload(size, static_cast<std::uint8_t>(index));
    payload[0] = static_cast<std::uint8_t>(index >> 8);
    return payload;
}

struct HalvesOutcome {
    std::vector<Bytes> echoed;
    bool all_sent = true;
};

// Two writer tasks and one reader task share the stream; writes of the two writers must not
// interleave and the reader must see every echo while the writers are still busy.
asio::awaitable<HalvesOutcome> exchange_concurrently(RelayReader& reader, RelayWriter& writer,
                                                     std::size_t per_writer, std::size_t size) {
    HalvesOutcome outcome;
    // The writer tasks run on this coroutine's own executor, next to the reading loop.
    auto executor = co_await asio::this_coro::executor;
    std::size_t writers_done = 0;
    // The first task sends indexes 0 to 39 and the second 40 to 79 with the sizes used below, so
    // an index tells which writer a payload came from.
    auto write_task = [&](std::size_t first) -> asio::awaitable<void> {
        for (std::size_t i = first; i < first + per_writer; ++i) {
            const Bytes payload = numbered(i, size);
            if (!co_await send_data(writer, payload)) {
                outcome.all_sent = false;
            }
        }
        ++writers_done;
    };
    asio::co_spawn(executor, write_task(0), asio::detached);
    asio::co_spawn(executor, write_task(per_writer), asio::detached);
    for (std::size_t i = 0; i < 2 * per_writer; ++i) {
        auto data = co_await recv_data(reader);
        if (!data) {
            break;
        }
        outcome.echoed.push_back(std::move(*data));
    }
    // The writer tasks hold references to outcome and writers_done, which live in this coroutine,
    // so it must not return before both have ended.
    while (writers_done < 2) {  // the last write may complete after its echo was read
        asio::steady_timer pause(executor, std::chrono::milliseconds(1));
        co_await pause.async_wait(asio::use_awaitable);
    }
    co_return outcome;
}

void expect_every_message_echoed(const HalvesOutcome& outcome, std::size_t count,
                                 std::size_t size) {
    EXPECT_TRUE(outcome.all_sent);
    ASSERT_EQ(outcome.echoed.size(), count);
    // Echoes of the two writers may arrive in any order, so only presence is checked. With exactly
    // count payloads and each index seen, none can be missing or doubled.
    std::vector<bool> seen(count, false);
    for (const auto& payload : outcome.echoed) {
        ASSERT_EQ(payload.size(), size);
        const std::size_t index = (std::size_t{payload[0]} << 8) | payload[1];
        ASSERT_LT(index, count);
        EXPECT_EQ(payload, numbered(index, size));
        seen[index] = true;
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), static_cast<long>(count));
}

// Two writers with 40 messages of 30,000 bytes each move 2.4 million payload bytes in each
// direction, enough to keep both halves busy at the same time.
constexpr std::size_t kPerWriter = 40;
constexpr std::size_t kPayloadSize = 30000;

TEST(RelayHalves, ReadAndWriteAtOnceOverPlainTcp) {
    asio::io_context io;
    // The script has no opening step, because the stream is opened directly and carries no Hello
    // or Connect.
    FakeRelay relay(io, {echo(2 * kPerWriter)});
    auto stream = testing::run(io, open_plain_stream(relay.tcp_endpoint()));
    ASSERT_TRUE(stream);
    // A small send buffer makes every frame take several writes, so that writers which did not
    // wait for each other would interleave their frames.
    (*stream)->tcp_socket().set_option(asio::socket_base::send_buffer_size(4096));
    {
        auto [reader, writer] = split_relay_stream(std::move(*stream));
        const auto outcome =
            testing::run(io, exchange_concurrently(reader, writer, kPerWriter, kPayloadSize));
        expect_every_message_echoed(outcome, 2 * kPerWriter, kPayloadSize);
    }
    finish(io, relay);
}

TEST(RelayHalves, ReadAndWriteAtOnceOverTls) {
    const testing::TestCa ca("Kestrum Test CA");
    // The name in the certificate must equal the one given to the client configuration, since the
    // relay is dialled by its loopback address and not by name.
    const auto certificate = ca.issue_server({"relay.kestrum.test"});
    auto server_context = make_tls_server_context(
        ByteView(reinterpret_cast<const std::uint8_t*>(certificate.certificate_pem.data()),
                 certificate.certificate_pem.size()),
        ByteView(reinterpret_cast<const std::uint8_t*>(certificate.private_key_pem.data()),
                 certificate.private_key_pem.size()));
    ASSERT_TRUE(server_context);
    auto client_config = make_tls_client_config(
        "relay.kestrum.test",
        ByteView(reinterpret_cast<const std::uint8_t*>(ca.certificate_pem().data()),
                 ca.certificate_pem().size()));
    ASSERT_TRUE(client_config);

    asio::io_context io;
    // With a server context the relay answers the TLS handshake before it runs its script.
    FakeRelay relay(io, {echo(2 * kPerWriter)}, *server_context);
    auto stream = testing::run(io, open_tls_stream(relay.tcp_endpoint(), *client_config));
    ASSERT_TRUE(stream);
    {
        auto [reader, writer] = split_relay_stream(std::move(*stream));
        const auto outcome =
            testing::run(io, exchange_concurrently(reader, writer, kPerWriter, kPayloadSize));
        expect_every_message_echoed(outcome, 2 * kPerWriter, kPayloadSize);
    }
    finish(io, relay);
}

}  // namespace
}  // namespace kestrum::link
