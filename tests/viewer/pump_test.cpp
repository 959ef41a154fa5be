// The session pump's connecting phase against a scripted relay and host: every outcome the
// user is told about.
#include "viewer/pump.hpp"

#include <gtest/gtest.h>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/monotonic.hpp"
#include "viewer/pump_fixture.hpp"

namespace kestrum::viewer {
namespace {

using namespace pump_testing;

TEST_F(PumpTest, EachWayAConnectionFailsHasItsText) {
    struct Case {
        std::string name;
        std::function<std::vector<RelayStep>(ScriptedHost&)> script;
        std::string_view text;
    };
    const std::vector<Case> cases = {
        {"unknown id",
         [](ScriptedHost&) {
             return script({ReceiveMessages{2}},
                           SendMessages{{Refused{RefuseReason::NotRegistered}}});
         },
         "That id is not registered"},
        {"busy after Accepted",
         [](ScriptedHost&) {
             // Accepted does not yet mean connected: a refusal can still follow it, and its reason
             // must reach the user just as it does when the refusal comes first.
             return script({ReceiveMessages{2}},
                           SendMessages{{Accepted{}, Refused{RefuseReason::Busy}}});
         },
         "Host is busy"},
        {"Paired without Accepted",
         [](ScriptedHost&) { return script({ReceiveMessages{2}}, SendMessages{{Paired{kToken}}}); },
         "Relay rejected the connection"},
        {"stream closed after Connect",
         [](ScriptedHost&) {
             return script({ReceiveMessages{2}}, kestrum::testing::CloseStream{});
         },
         "Relay connection failed"},
        {"relay refuses the hello",
         [](ScriptedHost& host) {
             return script(pairing(), host.answer_hello_with({Refused{RefuseReason::Offline}}));
         },
         "Host is offline"},
        {"host hello that does not decode",
         [](ScriptedHost& host) {
             return script(pairing(), host.answer_hello_with({Data{Bytes{2, 0}}}));
         },
         "Could not start the session"},
        {"host answers Request with Ping",
         [](ScriptedHost& host) {
             // The Ping is properly sealed and opens, but it is neither Accept nor Deny, so the
             // session must not start.
             return script(pairing(), host.answer_hello(), send_sealed(host, Ping{1}));
         },
         "The host did not accept"},
        {"host denies",
         [](ScriptedHost& host) {
             return script(pairing(), host.answer_hello(), send_sealed(host, Deny{}));
         },
         "The host denied the session"},
        {"relay closes while the host decides",
         [](ScriptedHost& host) {
             return script(pairing(), host.answer_hello(), kestrum::testing::CloseStream{});
         },
         "Relay connection failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHost host{std::string(kPassword), kHostId};
        // Every case uses the same data directory and host id, and a host whose Deny opens gets
        // its key pinned. With a new identity per case, the one after "host denies" would end with
        // "This host key changed" instead of its own text.
        host.identity = host_.identity;
        asio::io_context io;
        FakeRelay relay(io, c.script(host));
        EXPECT_EQ(run_pump(io, relay), c.text);
    }
}

TEST_F(PumpTest, AWrongPasswordShowsAsAnAnswerThatCannotBeOpenedAndPinsNothing) {
    ScriptedHost host{"another password", kHostId};
    // The scripted answer is an Accept, which would start a session if it opened. With different
    // passwords on the two sides the user sees the same text as for an answer of the wrong kind.
    FakeRelay relay(io_, script(pairing(), host.answer_hello(), send_sealed(host, Accept{})));
    EXPECT_EQ(run_pump(relay), "The host did not accept");
    // A host that has not shown it knows the password may be anyone: its key is not pinned.
    EXPECT_FALSE(std::filesystem::exists(pins_file()));
}

TEST_F(PumpTest, AFirstSeenHostIsPinnedOnceItsAnswerOpensEvenADeny) {
    // Deny ends the session, yet being able to open it is what shows that the host knows the
    // password. The pin therefore depends on the answer opening, not on its being a yes.
    FakeRelay relay(io_, script(pairing(), host_.answer_hello(), send_sealed(host_, Deny{})));
    EXPECT_EQ(run_pump(relay), "The host denied the session");

    auto pins = load_pins(pins_file());
    ASSERT_TRUE(pins.has_value());
    ASSERT_EQ(pins->count(kHostId), 1u);
    EXPECT_EQ(pins->at(kHostId), host_.identity.public_key());
}

TEST_F(PumpTest, AChangedHostKeyStopsTheSessionAndLeavesThePinsAlone) {
    {
        // The first meeting gets its own context and relay and exists to write the pin. What
        // carries over to the second session is the pins file on disk.
        asio::io_context io;
        FakeRelay first(io, script(pairing(), host_.answer_hello(), send_sealed(host_, Deny{})));
        run_pump(io, first);
    }
    auto pins_before = testing::read_text(pins_file());

    // Knows the right password and id but has an identity of its own, so the key is the one thing
    // that differs from the pinned host.
    ScriptedHost impostor{std::string(kPassword), kHostId};
    // The script stops after the hello because no answer is needed: the pinned key is already
    // known when the session starts, so the mismatch ends it there.
    FakeRelay relay(io_, script(pairing(), impostor.answer_hello()));
    EXPECT_EQ(run_pump(relay), "This host key changed");
    EXPECT_EQ(testing::read_text(pins_file()), pins_before);
}

TEST_F(PumpTest, APinAnotherViewerMadeAfterThisOneStartedStillHolds) {
    // This viewer's window opens; then another viewer meets the host and pins its key.
    auto store = open_store(data_dir().value());
    ASSERT_TRUE(store.has_value());
    {
        asio::io_context io;
        FakeRelay first(io, script(pairing(), host_.answer_hello(), send_sealed(host_, Deny{})));
        run_pump(io, first);
    }
    auto pins_before = testing::read_text(pins_file());

    ScriptedHost impostor{std::string(kPassword), kHostId};
    FakeRelay relay(io_, script(pairing(), impostor.answer_hello(), send_sealed(impostor, Deny{})));
    EXPECT_EQ(run_pump(io_, relay, std::move(*store)), "This host key changed");
    EXPECT_EQ(testing::read_text(pins_file()), pins_before);
}

TEST_F(PumpTest, AnUnreachableRelayFailsWithoutAnyTextInBetween) {
    asio::ip::tcp::acceptor closed(io_, {asio::ip::make_address("127.0.0.1"), 0});
    auto port = closed.local_endpoint().port();
    closed.close();
    auto settings = test_settings();
    settings.relay.relay = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port);
    auto store = open_store(data_dir().value());
    ASSERT_TRUE(store.has_value());
    auto [sender, receiver] = make_input_queue();
    SessionStart start{*store, kHostId, std::string(kPassword), slot_, status_, std::move(receiver),
                       stop_};
    kestrum::testing::run(io_, run_session(std::move(start), std::move(settings)));
    EXPECT_EQ(status_->with([](SharedStatus& s) { return s.text; }), "Relay connection failed");
}

// A link that dies without a reset after the TCP connect looks like a relay or host that never
// answers: whichever step the connection waits in, the limit on the whole phase ends it.
TEST_F(PumpTest, AConnectionThatStopsAnsweringFailsOnceTheConnectLimitIsUp) {
    struct Case {
        std::string name;
        std::function<std::vector<RelayStep>(ScriptedHost&)> script;
    };
    // Each script falls silent one stage later than the one before: after Connect, after Paired,
    // and after the host's hello. None of them closes the stream, so the time limit has to end the
    // wait.
    const std::vector<Case> cases = {
        {"relay silent after Connect", [](ScriptedHost&) { return script({ReceiveMessages{2}}); }},
        {"host silent in the handshake", [](ScriptedHost&) { return pairing(); }},
        {"host silent after the handshake",
         [](ScriptedHost& host) { return script(pairing(), host.answer_hello()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHost host{std::string(kPassword), kHostId};
        asio::io_context io;
        FakeRelay relay(io, c.script(host));
        auto settings = test_settings();
        settings.connect_limit = 300ms;
        EXPECT_EQ(run_pump(io, relay, settings), "Relay connection failed");
    }
}

// Esc while connecting, or the window closed: the raised stop flag ends the connecting phase in
// whichever step it waits, long before the limit on the whole phase, and closes the relay
// stream. Only a hang is caught by the bound: the limit here is the viewer's 30 s.
TEST_F(PumpTest, ARaisedStopFlagCallsTheConnectingPhaseOff) {
    struct Case {
        std::string name;
        std::function<std::vector<RelayStep>(ScriptedHost&)> script;
        std::chrono::milliseconds raise_after;
    };
    const std::vector<Case> cases = {
        {"raised before the relay connect", [](ScriptedHost&) { return script({}); }, 0ms},
        {"relay silent after the TCP connect", [](ScriptedHost&) { return script({}); }, 100ms},
        {"relay silent after Connect", [](ScriptedHost&) { return script({ReceiveMessages{2}}); },
         100ms},
        {"host silent in the handshake", [](ScriptedHost&) { return pairing(); }, 100ms},
        {"host silent after the handshake",
         [](ScriptedHost& host) { return script(pairing(), host.answer_hello()); }, 100ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHost host{std::string(kPassword), kHostId};
        asio::io_context io;
        FakeRelay relay(io, c.script(host));
        stop_ = std::make_shared<StopFlag>();
        status_ = make_status();
        asio::steady_timer raise(io, c.raise_after);
        raise.async_wait([stop = stop_](const std::error_code&) { stop->raise(); });
        if (c.raise_after == 0ms) {
            stop_->raise();
        }
        ASSERT_EQ(kConnectLimit, 30s);
        const auto began = std::chrono::steady_clock::now();
        EXPECT_EQ(run_pump(io, relay), kCancelledText);
        EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
        EXPECT_FALSE(status_->with([](SharedStatus& status) { return status.accepted; }));
        // The relay's end sees the stream closed (its script reads on until then).
        kestrum::testing::run_until(
            io, [&] { return relay.finished(); }, 5s);
    }
}

// The host's Accept marks the session accepted: from then on Esc no longer calls it off.
TEST_F(PumpTest, AnAcceptedSessionIsMarkedSoAndARefusedOneIsNot) {
    {
        FakeRelay relay(io_, script(pairing(), host_.answer_hello(), send_sealed(host_, Accept{}),
                                    send_sealed(host_, Bye{})));
        EXPECT_EQ(run_pump(relay), "Disconnected");
        EXPECT_TRUE(status_->with([](SharedStatus& status) { return status.accepted; }));
    }
    ScriptedHost host{std::string(kPassword), kHostId};
    asio::io_context io;
    status_ = make_status();
    FakeRelay relay(io, script(pairing(), host.answer_hello(), send_sealed(host, Deny{})));
    EXPECT_NE(run_pump(io, relay), "Disconnected");
    EXPECT_FALSE(status_->with([](SharedStatus& status) { return status.accepted; }));
}

TEST_F(PumpTest, TheConnectLimitDoesNotReachIntoTheRunningSession) {
    auto settings = test_settings();
    settings.connect_limit = 200ms;
    auto outlast_the_limit = Play{[](RelayPeer&) -> asio::awaitable<void> {
        // The pause begins after Accept has been sent and lasts 500 ms against a limit of 200 ms.
        // A limit still armed by then would end the session before the Bye and leave a different
        // text.
        asio::steady_timer timer(co_await asio::this_coro::executor, 500ms);
        co_await timer.async_wait(asio::use_awaitable);
    }};
    FakeRelay relay(io_, script(pairing(), host_.answer_hello(), send_sealed(host_, Accept{}),
                                outlast_the_limit, send_sealed(host_, Bye{})));
    EXPECT_EQ(run_pump(relay, settings), "Disconnected");
}

TEST_F(PumpTest, TheHostEndingTheSessionDisconnects) {
    FakeRelay relay(io_, script(pairing(), host_.answer_hello(), send_sealed(host_, Accept{}),
                                send_sealed(host_, Bye{})));
    EXPECT_EQ(run_pump(relay), "Disconnected");
}

TEST_F(PumpTest, ALostRelayStreamEndsARunningSession) {
    // The same CloseStream step reads "Relay connection failed" while the host is still deciding.
    // Once Accept has arrived, the loss is one of a running session and has its own text.
    FakeRelay relay(io_, script(pairing(), host_.answer_hello(), send_sealed(host_, Accept{}),
                                kestrum::testing::CloseStream{}));
    EXPECT_EQ(run_pump(relay), "Connection lost");
}

// The relay forwards the host's pictures only once it has the viewer's registration datagram;
// here it never forwards anything, as when the first registration was lost on the way.
TEST_F(PumpTest, TheRegistrationIsSentAgainWhileNoDatagramComes) {
    // The step needs the relay, but the relay is built from a script that already contains the
    // step. The pointer breaks that circle and must be set before the session runs.
    FakeRelay* relay_of_session = nullptr;
    std::vector<Bytes> registrations;
    auto wait_for_a_second_registration = Play{[&](RelayPeer&) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        // Waits at most 60 times 50 ms, about 3 seconds. If no second registration comes, the
        // script still goes on to Bye, so the test fails on the count below instead of hanging.
        for (int polls = 0; polls < 60 && registrations.size() < 2; ++polls) {
            timer.expires_after(50ms);
            co_await timer.async_wait(asio::use_awaitable);
            for (auto& datagram : relay_of_session->take_datagrams()) {
                registrations.push_back(std::move(datagram));
            }
        }
    }};
    FakeRelay relay(io_, script(pairing(), host_.answer_hello(), send_sealed(host_, Accept{}),
                                wait_for_a_second_registration, send_sealed(host_, Bye{})));
    relay_of_session = &relay;
    EXPECT_EQ(run_pump(relay), "Disconnected");
    // Each poll drains every waiting datagram, so the exact count also fails if registrations come
    // in a burst.
    ASSERT_EQ(registrations.size(), 2u);
    const Bytes token(kToken.begin(), kToken.end());
    // A registration is the bare token the relay handed out in Paired, with nothing before or
    // after it.
    EXPECT_EQ(registrations[0], token);
    EXPECT_EQ(registrations[1], token);
}

TEST_F(PumpTest, NoDecoderIsShownAfterTheHostAccepted) {
    auto settings = test_settings();
    settings.make_decoder =
        []() -> std::expected<std::unique_ptr<codec::H264Decoder>, std::string> {
        // The factory's own message is not what the user sees: the status shows a fixed text
        // instead. The script includes Accept because the missing decoder is reported only after
        // the host has agreed.
        return std::unexpected("no h264 decoder");
    };
    FakeRelay relay(io_, script(pairing(), host_.answer_hello(), send_sealed(host_, Accept{})));
    EXPECT_EQ(run_pump(relay, settings), "No H.264 decoder");
}

TEST_F(PumpTest, ARaisedStopFlagSendsQueuedInputThenOneByeAndKeepsTheText) {
    std::vector<ControlMessage> seen;
    // The window closing queues the releases of whatever was held, then raises the flag.
    const std::vector<ControlMessage> releases{Key{0x1D, Key::kReleased}, Key{0x38, Key::kReleased},
                                               Pointer{10, 20, 0, 0}};
    auto raise_stop = Play{[this](RelayPeer&) -> asio::awaitable<void> {
        input_->send(Key{0x1D, Key::kReleased});
        input_->send(Key{0x38, Key::kReleased});
        input_->send(Pointer{10, 20, 0, 0});
        // Raised after the three sends, so the input is already queued when the pump notices the
        // flag. The preceding step has waited for a Ping from the viewer, so the session is
        // talking to the host by then.
        stop_->raise();
        co_return;
    }};
    FakeRelay relay(
        io_,
        script(pairing(), host_.answer_hello(), send_sealed(host_, Accept{}),
               read_until(host_, seen,
                          [](const ControlMessage& m) { return std::holds_alternative<Ping>(m); }),
               raise_stop, read_until(host_, seen, [](const ControlMessage& m) {
                   return std::holds_alternative<Bye>(m);
               })));
    // A stop from the viewer's own side leaves the text set on acceptance, unlike a Bye from the
    // host, which changes it to "Disconnected".
    EXPECT_EQ(run_pump(relay), kAcceptedText);
    // The pump may be done before the relay has read its last words.
    kestrum::testing::run_until(io_, [&] { return relay.finished(); });
    EXPECT_EQ(std::count(seen.begin(), seen.end(), ControlMessage{Bye{}}), 1);
    std::vector<ControlMessage> input;
    std::copy_if(seen.begin(), seen.end(), std::back_inserter(input), [](const auto& m) {
        return std::holds_alternative<Key>(m) || std::holds_alternative<Pointer>(m);
    });
    // Compares the whole filtered list, so a lost, doubled or reordered release fails, as would
    // any other key or pointer message. Pings are filtered out because their number depends on
    // timing.
    EXPECT_EQ(input, releases);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), ControlMessage{Bye{}});
}

// The session ends while a decode is under way, by the window closing or by the host: the
// decode finishes and its picture is kept, and only then is the decoder let go, on the thread
// that made it and decoded with it, not the session's.

TEST(RelayErrorText, EveryLinkErrorHasItsText) {
    using link::IoKind;
    using link::LinkError;
    // Some errors share a text on purpose of the table: both I/O kinds read as a failed
    // connection, and a Rejected refusal reads like a protocol error. The loop checks just the
    // rows listed, so a new link error or refusal reason needs a row added by hand.
    const std::vector<std::pair<LinkError, std::string_view>> cases = {
        {LinkError::io(IoKind::ConnectionRefused), "Relay connection failed"},
        {LinkError::io(IoKind::UnexpectedEof), "Relay connection failed"},
        {LinkError::refused(RefuseReason::NotRegistered), "That id is not registered"},
        {LinkError::refused(RefuseReason::Offline), "Host is offline"},
        {LinkError::refused(RefuseReason::Busy), "Host is busy"},
        {LinkError::refused(RefuseReason::TooManyAttempts), "Too many attempts"},
        {LinkError::refused(RefuseReason::ResumeFailed), "Could not resume this id"},
        {LinkError::refused(RefuseReason::Rejected), "Relay rejected the connection"},
        {LinkError::protocol(), "Relay rejected the connection"},
        {LinkError::tls_setup(), "Set KESTRUM_TLS_CA and KESTRUM_TLS_NAME"},
    };
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(relay_error_text(error), text);
    }
}

}  // namespace
}  // namespace kestrum::viewer
