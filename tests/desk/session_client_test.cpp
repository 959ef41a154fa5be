/*
 * Runs the viewer's session setup against a scripted relay, with a scripted host supplying most of
 * the answers. A test lists the steps that follow pairing; establish() connects, performs the
 * handshake and returns the result with everything the relay received. The tests then count the
 * Data messages sent, since a failure must stop the viewer from sending more. The host object has
 * to outlive the run, because the steps use it and record into it. The last test needs no relay
 * and checks how errors are encoded.
 */
#include <gtest/gtest.h>

#include <string>

#include "desk/session_client.hpp"
#include "support/fake_relay.hpp"
#include "support/run.hpp"
#include "support/scripted_host.hpp"

namespace kestrum::desk {
namespace {

using namespace protocol;
using link::LinkError;
using testing::CloseStream;
using testing::FakeRelay;
using testing::ReceiveMessages;
using testing::RelayStep;
using testing::ScriptedHost;
using testing::SendMessages;

constexpr std::uint64_t kHostId = 4711471147;
constexpr PairingToken kToken = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
const std::string kPassword = "correct horse";

// Hello, Connect, then Accepted and Paired: the connection establish_session starts from.
std::vector<RelayStep> paired_then(std::vector<RelayStep> rest) {
    std::vector<RelayStep> script = {ReceiveMessages{2},
                                     SendMessages{{Accepted{}, Paired{kToken}}}};
    script.insert(script.end(), std::make_move_iterator(rest.begin()),
                  std::make_move_iterator(rest.end()));
    return script;
}

struct Attempt {
    std::expected<Session, DeskError> result;
    std::vector<RelayMessage> relay_received;  // everything the viewer sent to the relay
};

// Plays one whole connection on a single io_context, with a new viewer identity each time. A
// failed connect_relay throws, so an error in the result comes from establish_session itself.
Attempt establish(std::vector<RelayStep> script, const std::string& password,
                  std::optional<PublicKey> pinned, std::uint64_t host_id = kHostId) {
    asio::io_context io;
    FakeRelay relay(io, std::move(script));
    const Identity viewer = Identity::generate();
    // Declared outside the block so that it outlives the link, which is destroyed before the relay
    // is waited for.
    std::optional<std::expected<Session, DeskError>> result;
    {
        auto link = testing::run(
            io, link::connect_relay(
                    link::RelaySettings{relay.tcp_endpoint(), relay.udp_endpoint(), {}}, host_id));
        if (!link) {
            throw std::runtime_error("connect_relay failed");
        }
        result.emplace(testing::run(
            io, establish_session(link->reader, link->writer, password, host_id, viewer, pinned)));
    }
    // The relay may still be working through its script when the viewer has its result, so
    // failure() and received() are read once it has finished.
    testing::run_until(io, [&] { return relay.finished(); });
    EXPECT_EQ(relay.failure(), "");
    return {std::move(*result), relay.received()};
}

// Other message kinds are skipped, so the Hello and Connect sent before pairing do not count.
std::vector<Bytes> data_payloads(const std::vector<RelayMessage>& messages) {
    std::vector<Bytes> payloads;
    for (const auto& message : messages) {
        if (const auto* data = std::get_if<Data>(&message)) {
            payloads.push_back(data->payload);
        }
    }
    return payloads;
}

TEST(EstablishSession, SendsHelloThenSealedRequest) {
    // A matching pin must change nothing: both rounds expect the same host key, messages and
    // opened Request.
    for (bool pinned : {false, true}) {
        SCOPED_TRACE(pinned ? "host key pinned" : "nothing pinned");
        ScriptedHost host{kPassword, kHostId};
        const auto attempt =
            establish(paired_then({host.answer_hello(), host.open_records(1)}), kPassword,
                      pinned ? std::optional(host.identity.public_key()) : std::nullopt);
        ASSERT_TRUE(attempt.result);
        EXPECT_EQ(attempt.result->host_key, host.identity.public_key());

        const auto sent = data_payloads(attempt.relay_received);
        ASSERT_EQ(sent.size(), 2u);
        ASSERT_EQ(host.viewer_hellos.size(), 1u);
        EXPECT_EQ(sent[0], host.viewer_hellos[0]);
        EXPECT_EQ(sent[0].size(), kViewerHelloSize);
        ASSERT_EQ(host.opened.size(), 1u);
        // The size check shows that the host got a record, this one that its keys opened it.
        ASSERT_TRUE(host.opened[0]);
        EXPECT_EQ(*host.opened[0], ControlMessage(Request{}));
    }
}

// The viewer gets no sign of the wrong password during setup; the mismatch shows when the host
// tries to open the first sealed record.
TEST(EstablishSession, WrongPasswordStillSucceeds) {
    ScriptedHost host{"another password", kHostId};
    const auto attempt = establish(paired_then({host.answer_hello(), host.open_records(1)}),
                                   kPassword, std::nullopt);
    ASSERT_TRUE(attempt.result);
    EXPECT_EQ(data_payloads(attempt.relay_received).size(), 2u);
    // The keys differ, so the host cannot open the Request.
    ASSERT_EQ(host.opened.size(), 1u);
    EXPECT_FALSE(host.opened[0]);
}

// Each case has to fail with its exact error. The expected count of Data messages is 1 where the
// hello went out but the sealed Request did not, and 0 for the seven-character password, which is
// refused before the hello.
TEST(EstablishSession, FailuresSendNothingAfterThem) {
    const PublicKey other_key = Identity::generate().public_key();
    ScriptedHost host{kPassword, kHostId};
    const Bytes garbage_hello = {2, 1, 2, 3};
    const struct {
        const char* label;
        std::vector<RelayStep> after_pairing;
        std::string password;
        std::optional<PublicKey> pinned;
        DeskError error;
        std::size_t data_sent;
    } cases[] = {
        {"host key differs from the pin",
         {host.answer_hello()},
         kPassword,
         other_key,
         DeskError::session_layer(SessionError::HostKeyChanged),
         1},
        {"relay refuses after the hello",
         {host.answer_hello_with({Refused{RefuseReason::Offline}})},
         kPassword,
         std::nullopt,
         DeskError::link(LinkError::refused(RefuseReason::Offline)),
         1},
        {"answer is not Data",
         {host.answer_hello_with({PairEnd{}})},
         kPassword,
         std::nullopt,
         DeskError::link(LinkError::protocol()),
         1},
        {"answer does not decode as a HostHello",
         {host.answer_hello_with({Data{garbage_hello}})},
         kPassword,
         std::nullopt,
         DeskError::session_layer(SessionError::Malformed),
         1},
        {"stream closes after the hello",
         {ReceiveMessages{1}, CloseStream{}},
         kPassword,
         std::nullopt,
         DeskError::link(LinkError::io(link::IoKind::UnexpectedEof)),
         1},
        {"password too short",
         {},
         "seven77",
         std::nullopt,
         DeskError::session_layer(SessionError::BadPassword),
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto attempt = establish(paired_then(c.after_pairing), c.password, c.pinned);
        ASSERT_FALSE(attempt.result);
        EXPECT_EQ(attempt.result.error(), c.error);
        EXPECT_EQ(data_payloads(attempt.relay_received).size(), c.data_sent);
    }
}

TEST(EstablishSession, ForgedHostSignatureIsBadSignature) {
    // A host hello whose signature was made by someone else's key.
    ScriptedHost host{kPassword, kHostId};
    // The reply is a real one, made with the host's own identity for the hello just received, and
    // then one bit is flipped. The rest stays as it was, so the failure comes from the signature
    // check and not from decoding.
    testing::Play forge{[&host](testing::RelayPeer& peer) -> asio::awaitable<void> {
        const auto message = co_await peer.receive();
        const auto& hello = std::get<Data>(message).payload;
        auto responded = respond_handshake(kPassword, kHostId, host.identity, hello);
        Bytes forged = responded->host_hello;
        forged[40] ^= 0x01;  // inside the signature
        std::vector<RelayMessage> answer;
        answer.push_back(Data{forged});
        co_await peer.send(answer);
    }};
    const auto attempt = establish(paired_then({forge}), kPassword, std::nullopt);
    ASSERT_FALSE(attempt.result);
    EXPECT_EQ(attempt.result.error(), DeskError::session_layer(SessionError::BadSignature));
    // Just the hello: the sealed Request is withheld from a host that failed the check.
    EXPECT_EQ(data_payloads(attempt.relay_received).size(), 1u);
}

// A link error keeps its own bytes inside a DeskError. The other two kinds have first bytes of
// their own: 4 for the session layer, followed by the particular error (4 for Replay), and 5 for
// assembly, followed by 0.
TEST(DeskErrorBytes, LinkErrorsPassThroughUnchanged) {
    const LinkError link_errors[] = {LinkError::io(link::IoKind::TimedOut),
                                     LinkError::refused(RefuseReason::Busy), LinkError::protocol(),
                                     LinkError::tls_setup()};
    for (const auto& error : link_errors) {
        const auto desk_error = DeskError::link(error);
        EXPECT_EQ(desk_error.bytes(), error.bytes());
        EXPECT_EQ(desk_error.kind(), DeskErrorKind::Link);
        EXPECT_EQ(desk_error.link_error(), error);
    }
    EXPECT_EQ(DeskError::session_layer(SessionError::Replay).bytes(),
              (std::array<std::uint8_t, 2>{4, 4}));
    EXPECT_EQ(DeskError::session_layer(SessionError::Replay).kind(), DeskErrorKind::SessionLayer);
    EXPECT_EQ(DeskError::assembly().bytes(), (std::array<std::uint8_t, 2>{5, 0}));
    EXPECT_EQ(DeskError::assembly().kind(), DeskErrorKind::Assembly);
}

}  // namespace
}  // namespace kestrum::desk
