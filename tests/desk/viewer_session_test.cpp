// The session core fed scripted events, from the host's answer to the session's end: what the
// host's messages and datagrams do, input on its way, and each way the session ends.
#include "desk/viewer_session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "desk/viewer_session_fixture.hpp"

namespace kestrum::desk {
namespace {

using namespace viewer_session_testing;

TEST(ViewerSession, TheHostsAnswerDecidesWhetherTheSessionRuns) {
    struct Case {
        const char* name;
        RelayPayload (*answer)(Host&);
        Lines actions;
        ViewerSession::State state;
    };
    const Case cases[] = {
        {"accept",
         [](Host& h) { return h.control(Accept{}); },
         {"status " + std::string(kAcceptedText)},
         ViewerSession::State::Running},
        {"deny",
         [](Host& h) { return h.control(Deny{}); },
         {"status The host denied the session", "ended"},
         ViewerSession::State::Ended},
        {"another message",
         [](Host& h) { return h.control(Ping{5}); },
         {"status The host did not accept", "ended"},
         ViewerSession::State::Ended},
        // A host asks for reports only once it has accepted; before that it is no answer.
        {"a request for reports",
         [](Host& h) { return h.control(ReceiveReportsWanted{200}); },
         {"status The host did not accept", "ended"},
         ViewerSession::State::Ended},
        {"unreadable",
         [](Host&) { return RelayPayload{Bytes(40, 1)}; },
         {"status The host did not accept", "ended"},
         ViewerSession::State::Ended},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Host host;
        ViewerSession session(host.take_viewer_session());
        // Nothing but the answer counts before it.
        EXPECT_TRUE(session.handle(Stop{}).empty());
        EXPECT_TRUE(session.handle(Tick{t0, 1}).empty());
        EXPECT_EQ(host.describe(session.handle(c.answer(host))), c.actions);
        EXPECT_EQ(session.state(), c.state);
    }
}

TEST_F(RunningSession, DatagramsAreDispatchedByTheirFirstByte) {
    Datagram cursor_as_video = host_.cursor(1, 1, true);
    cursor_as_video.bytes[0] = kVideoRecordKind;
    play({
        {host_.cursor(10, 20, true), {"cursor 10,20 shown"}},
        {host_.cursor(-3, 4, false), {"cursor -3,4 hidden"}},
        {cursor_as_video, {}},
        {Datagram{{}}, {}},
        {Datagram{{9, 1, 2, 3}}, {}},
        {Datagram{Bytes(40, kCursorRecordKind)}, {}},
    });
}

TEST_F(RunningSession, ControlMessagesFromTheHost) {
    play({
        {host_.control(CursorShape{2, 2, 0, 0, Bytes(16, 255)}), {"shape 2x2"}},
        {host_.control(Pong{960}, 1000), {"round trip 40"}},
        {host_.control(Pong{1001}, 1000), {}},  // a stamp from the future is no round trip
        {host_.control(HostInfo{1, 2, 3, 4, 5, 6}), {}},
        {host_.control(Ping{7}), {}},  // not answered
        {RelayPayload{Bytes(30, 3)}, {}},
        {host_.control(Bye{}), {"status Disconnected", "ended"}},
        {host_.control(CursorShape{1, 1, 0, 0, Bytes(4, 1)}), {}},
    });
}

TEST_F(RunningSession, InputReachesTheHostUntilASendFails) {
    play({
        {Input{Key{0x1E, 0}}, {"send Key 30"}},
        {Input{Pointer{100, 200, 1, 0}}, {"send Pointer 100,200"}},
        {SendFailed{SendPurpose::Ping}, {}},
        {SendFailed{SendPurpose::FrameLost}, {}},
        {SendFailed{SendPurpose::Input}, {"status Connection lost", "ended"}},
        {Input{Key{0x1E, 0}}, {}},
    });
}

// A link that died without a reset gives no RelayClosed; the host's silence is what shows it.
TEST_F(RunningSession, AHostSilentForFifteenSecondsIsAConnectionLost) {
    // Whether the tick `seconds` after the first ends the session, and how.
    auto tick = [&](int seconds) {
        return host_.describe(session_.handle(
            Tick{t0 + std::chrono::seconds(seconds), static_cast<std::uint32_t>(seconds * 1000)}));
    };
    auto runs_through = [&](int first, int last) {
        for (int second = first; second <= last; ++second) {
            SCOPED_TRACE("tick at " + std::to_string(second) + " s");
            const Lines actions = tick(second);
            // Still running: the tick pings (besides the keepalive every 15 s).
            EXPECT_NE(std::ranges::find(actions, "send Ping " + std::to_string(second * 1000)),
                      actions.end());
        }
    };
    // A first datagram, so that only the silence is looked at here.
    EXPECT_TRUE(host_.describe(session_.handle_datagram(Bytes(40, 9), 0)).empty());
    runs_through(0, 14);
    // Anything from the host counts, also what cannot be opened: a relay record...
    EXPECT_TRUE(host_.describe(session_.handle(RelayPayload{Bytes(30, 3)})).empty());
    runs_through(15, 29);
    // ... or a datagram of no known kind.
    EXPECT_TRUE(host_.describe(session_.handle_datagram(Bytes(40, 9), 0)).empty());
    runs_through(30, 44);
    EXPECT_EQ(tick(45), (Lines{"status Connection lost", "ended"}));
    EXPECT_EQ(session_.state(), ViewerSession::State::Ended);
}

TEST_F(RunningSession, EachWayTheSessionEnds) {
    struct Case {
        const char* name;
        SessionEvent event;
        Lines actions;
    };
    const Case cases[] = {
        {"window closed", Stop{}, {"send Bye", "ended"}},
        {"relay stream closed", RelayClosed{}, {"status Connection lost", "ended"}},
        {"input queue closed", InputClosed{}, {"ended"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Host host;
        ViewerSession session(host.take_viewer_session());
        session.handle(host.control(Accept{}));
        EXPECT_EQ(host.describe(session.handle(c.event)), c.actions);
        EXPECT_EQ(session.state(), ViewerSession::State::Ended);
        EXPECT_TRUE(session.handle(Tick{t0, 1}).empty());
        EXPECT_TRUE(session.handle(host.video(1, 0, 1)).empty());
    }
}

}  // namespace
}  // namespace kestrum::desk
