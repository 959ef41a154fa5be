// The session core fed scripted events: each step's actions, written out as short texts so a
// table reads as the session's story. No sockets, no clock, no decoder.
#include "desk/viewer_session.hpp"
#include "protocol/parity.hpp"
#include "support/session_pair.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kestrum::desk {
namespace {

using namespace protocol;
using namespace std::chrono_literals;

constexpr std::uint64_t kHostId = 3141592653;
const std::string kPassword = "session core test";

// The host's end of one session made without any network, and the viewer's session core.
class Host {
  public:
    Host() {
        auto pair = testing::handshake_in_memory(kPassword, kHostId);
        viewer_ = std::move(pair.viewer);
        host_ = std::move(pair.host);
    }

    Session take_viewer_session() { return std::move(viewer_); }

    RelayPayload control(const ControlMessage& message, std::uint64_t now_ms = 0) {
        return RelayPayload{*seal_control(host_.control, message), now_ms};
    }

    // A fragment of 100 bytes; `arrival_ms` is when the viewer read it.
    Datagram video(std::uint32_t frame_id, std::uint16_t index, std::uint16_t count,
                   std::uint32_t stamp = 90000, std::uint32_t arrival_ms = 0) {
        const VideoFragment fragment{frame_id, index, count, index == 0, stamp, Bytes(100, 7)};
        return Datagram{*seal_video(host_.video_sender, fragment), arrival_ms};
    }

    // Parity datagram `index` of a frame made as `video` makes its fragments.
    Datagram parity(std::uint32_t frame_id, std::uint16_t count, std::size_t index,
                    unsigned percent = 50) {
        std::vector<VideoFragment> fragments;
        for (std::uint16_t i = 0; i < count; ++i) {
            fragments.push_back({frame_id, i, count, i == 0, 90000, Bytes(100, 7)});
        }
        const auto parity = make_parity(fragments, {.percent = percent, .minimum = 1});
        return Datagram{*seal_parity(host_.video_sender, parity.at(index))};
    }

    Datagram cursor(std::int32_t x, std::int32_t y, bool visible) {
        return Datagram{*seal_cursor(host_.cursor_sender, CursorPosition{x, y, visible})};
    }

    // One line per action; a record the viewer sends is opened as the host would open it.
    std::vector<std::string> describe(const SessionActions& actions) {
        std::vector<std::string> lines;
        for (const auto& action : actions) {
            lines.push_back(describe(action));
        }
        return lines;
    }

  private:
    std::string describe(const SessionAction& action) {
        if (const auto* record = std::get_if<SendRecord>(&action)) {
            auto message = open_control(host_.control, record->payload);
            if (!message) {
                return "send (unreadable)";
            }
            if (const auto* ping = std::get_if<Ping>(&*message)) {
                return "send Ping " + std::to_string(ping->stamp_ms);
            }
            if (const auto* key = std::get_if<Key>(&*message)) {
                return "send Key " + std::to_string(key->scan);
            }
            if (const auto* pointer = std::get_if<Pointer>(&*message)) {
                return "send Pointer " + std::to_string(pointer->x) + "," +
                       std::to_string(pointer->y);
            }
            if (const auto* report = std::get_if<ReceiveReport>(&*message)) {
                return "send ReceiveReport " + std::to_string(report->interval_ms) + " ms " +
                       std::to_string(report->received_bytes) + " bytes " +
                       std::to_string(report->frames) + " frames " +
                       std::to_string(report->frames_lost) + " lost delay " +
                       std::to_string(report->queue_delay_ms);
            }
            const char* names[] = {"Request", "Accept", "Deny",    "Reserved4", "FrameLost",
                                   "Bye",     "Ping",   "Pong",    "HostInfo",  "Pointer",
                                   "Key",     "Cursor", "Fragment"};
            return std::string("send ") + names[message->index()];
        }
        if (const auto* frame = std::get_if<DecodeFrame>(&action)) {
            return "decode " + std::to_string(frame->access_unit.size());
        }
        if (const auto* shape = std::get_if<CursorShapeChanged>(&action)) {
            return "shape " + std::to_string(shape->shape.width) + "x" +
                   std::to_string(shape->shape.height);
        }
        if (const auto* moved = std::get_if<CursorMoved>(&action)) {
            return "cursor " + std::to_string(moved->position.x) + "," +
                   std::to_string(moved->position.y) +
                   (moved->position.visible ? " shown" : " hidden");
        }
        if (const auto* ready = std::get_if<StatisticsReady>(&action)) {
            const SessionStatistics& figures = ready->statistics;
            std::string text = "statistics " + std::to_string(figures.fps) + " fps " +
                               std::to_string(figures.kbps) + " kbps";
            if (figures.lost != 0) {
                text += " " + std::to_string(figures.lost) + " lost";
            }
            if (figures.failed_decodes != 0) {
                text += " " + std::to_string(figures.failed_decodes) + " failed decodes";
            }
            if (figures.decode_us != 0) {
                text += " decode " + std::to_string(figures.decode_us) + " us";
            }
            if (figures.latency) {
                text += " latency " + std::to_string(figures.latency->p50) + "/" +
                        std::to_string(figures.latency->p95) + "/" +
                        std::to_string(figures.latency->p99);
            }
            return text;
        }
        if (const auto* round_trip = std::get_if<RoundTrip>(&action)) {
            return "round trip " + std::to_string(round_trip->ms);
        }
        if (const auto* shown = std::get_if<ShowStatus>(&action)) {
            return "status " + std::string(shown->text);
        }
        if (std::holds_alternative<RepeatUdpRegistration>(action)) {
            return "register udp";
        }
        return "ended";
    }

    Session viewer_;
    Session host_;
};

struct Step {
    SessionEvent event;
    std::vector<std::string> actions;
};

using Lines = std::vector<std::string>;

const SessionClock::time_point t0{};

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

class RunningSession : public ::testing::Test {
  protected:
    RunningSession() : session_(host_.take_viewer_session()) {
        session_.handle(host_.control(Accept{}));
    }

    void play(const std::vector<Step>& steps) {
        for (std::size_t i = 0; i < steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            EXPECT_EQ(host_.describe(session_.handle(steps[i].event)), steps[i].actions);
        }
    }

    Host host_;
    ViewerSession session_;
};

TEST_F(RunningSession, VideoIsReassembledAndALostFrameAsksForAnother) {
    Datagram forged = host_.video(2, 1, 3);
    forged.bytes.back() ^= 1;
    play({
        {host_.video(1, 0, 3), {}},
        {host_.video(1, 1, 3), {}},
        {host_.video(1, 2, 3), {"decode 300"}},
        // A forged or repeated datagram costs only itself.
        {host_.video(2, 0, 3), {}},
        {forged, {}},
        {host_.video(2, 0, 3), {}},
        {host_.video(2, 1, 3), {}},
        {host_.video(2, 2, 3), {"decode 300"}},
        // The last fragment with one missing gives the frame up at once, with one FrameLost.
        {host_.video(3, 0, 3), {}},
        {host_.video(3, 2, 3), {"send FrameLost"}},
        {host_.video(4, 0, 1), {"decode 100"}},
    });
}

TEST_F(RunningSession, ParityRebuildsLostFragmentsBeforeTheFrameIsGivenUp) {
    play({
        // A frame whole before its parity: the parity changes nothing.
        {host_.video(1, 0, 2), {}},
        {host_.video(1, 1, 2), {"decode 200"}},
        {host_.parity(1, 2, 0), {}},
        // Fragment 1 of 4 lost: the frame waits for its parity instead of being given up.
        {host_.video(2, 0, 4), {}},
        {host_.video(2, 2, 4), {}},
        {host_.video(2, 3, 4), {}},
        {host_.parity(2, 4, 0), {"decode 400"}},
        {host_.parity(2, 4, 1), {}},
        // Two lost with one parity row arriving: given up when the next frame begins.
        {host_.video(3, 0, 4), {}},
        {host_.video(3, 3, 4), {}},
        {host_.parity(3, 4, 1), {}},
        {host_.video(4, 1, 2), {"send FrameLost"}},
        // A parity datagram that does not open costs only itself.
        {Datagram{Bytes(60, kParityRecordKind)}, {}},
        // Fragment 0 of 3 lost with parity already seen for frames that were finished: the
        // frame still waits for its own parity and is rebuilt from it.
        {host_.video(5, 1, 3), {"send FrameLost"}},
        {host_.video(5, 2, 3), {}},
        {host_.parity(4, 2, 0), {}},
        {host_.parity(5, 3, 0), {"decode 300"}},
    });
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

// Ticks come more often than once a second (reports may be due every 100 ms); pings and
// statistics keep to their second, counted between due instants.
TEST_F(RunningSession, TicksPingAndPublishStatisticsOncePerSecond) {
    const Datagram unknown_kind{Bytes(700, 9)};  // counts towards kbps like any other
    play({
        {Tick{t0, 100}, {"send Ping 100"}},
        {Tick{t0 + 100ms, 200}, {}},
        {unknown_kind, {}},
        {unknown_kind, {}},
        {PictureDecoded{}, {}},
        {PictureDecoded{}, {}},
        {PictureDecoded{}, {}},
        {Tick{t0 + 999ms, 1099}, {}},
        {unknown_kind, {}},
        // Exactly one second counts; 2100 bytes are 2 kbps.
        {Tick{t0 + 1s, 1100}, {"send Ping 1100", "statistics 3 fps 2 kbps latency 0/0/0"}},
        {Tick{t0 + 1500ms, 1600}, {}},
        {Tick{t0 + 2s, 2100}, {"send Ping 2100", "statistics 0 fps 0 kbps"}},
        // A tick that came late starts the next second from itself.
        {Tick{t0 + 3200ms, 3300}, {"send Ping 3300", "statistics 0 fps 0 kbps"}},
        {Tick{t0 + 4s, 4100}, {}},
        {Tick{t0 + 4200ms, 4300}, {"send Ping 4300", "statistics 0 fps 0 kbps"}},
    });
}

TEST_F(RunningSession, StatisticsCountLostFramesDecodeTimeAndLatency) {
    using std::chrono::microseconds;
    play({
        {Tick{t0, 100}, {"send Ping 100"}},
        {host_.video(1, 0, 3), {}},
        {host_.video(1, 2, 3), {"send FrameLost"}},
        {PictureDecoded{microseconds(2000), 100, 110}, {}},
        {PictureDecoded{microseconds(4000), 120, 150}, {}},
        {Tick{t0 + 1s, 1100},
         {"send Ping 1100",
          "statistics 2 fps 0 kbps 1 lost decode 3000 us "
          "latency 10/30/30"}},
        // One stamp that cannot be from this machine's clock: no latency for the period.
        {PictureDecoded{microseconds(1000), 5, 20'000}, {}},
        {PictureDecoded{microseconds(1000), 100, 105}, {}},
        {Tick{t0 + 2s, 2100}, {"send Ping 2100", "statistics 2 fps 0 kbps decode 1000 us"}},
    });
}

// A failed decode leaves the frames after it without their references: the host must be asked
// for a key frame, once per run of failures and again only after kDecodeRetryPeriod.
TEST_F(RunningSession, AFailedDecodeAsksForAKeyFrameWithoutFlooding) {
    static_assert(kDecodeRetryPeriod == 1s);
    struct Case {
        const char* name;
        std::vector<Step> (*steps)(Host&);
    };
    const Case cases[] = {
        {"one failure sends one FrameLost",
         [](Host&) -> std::vector<Step> {
             return {{DecodeFailed{t0}, {"send FrameLost"}}};
         }},
        {"a run of failures sends one until the retry period has passed",
         [](Host&) -> std::vector<Step> {
             return {{DecodeFailed{t0}, {"send FrameLost"}},
                     {DecodeFailed{t0 + 16ms}, {}},
                     {DecodeFailed{t0 + 500ms}, {}},
                     {DecodeFailed{t0 + 999ms}, {}},
                     // The key frame was lost or failed too: ask again, once a period.
                     {DecodeFailed{t0 + 1s}, {"send FrameLost"}},
                     {DecodeFailed{t0 + 1500ms}, {}},
                     {DecodeFailed{t0 + 2100ms}, {"send FrameLost"}}};
         }},
        {"a picture ends the run, so the next failure asks at once",
         [](Host&) -> std::vector<Step> {
             return {{DecodeFailed{t0}, {"send FrameLost"}},
                     {PictureDecoded{}, {}},
                     {DecodeFailed{t0 + 16ms}, {"send FrameLost"}},
                     {DecodeFailed{t0 + 32ms}, {}}};
         }},
        {"a FrameLost for a lost frame does not stand in for one",
         [](Host& h) -> std::vector<Step> {
             return {{h.video(1, 0, 3), {}},
                     {h.video(1, 2, 3), {"send FrameLost"}},
                     {DecodeFailed{t0}, {"send FrameLost"}}};
         }},
        {"a failed send still starts the retry period",
         [](Host&) -> std::vector<Step> {
             return {{DecodeFailed{t0}, {"send FrameLost"}},
                     {SendFailed{SendPurpose::FrameLost}, {}},
                     {DecodeFailed{t0 + 100ms}, {}},
                     {DecodeFailed{t0 + 1s}, {"send FrameLost"}}};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Host host;
        ViewerSession session(host.take_viewer_session());
        session.handle(host.control(Accept{}));
        const auto steps = c.steps(host);
        for (std::size_t i = 0; i < steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            EXPECT_EQ(host.describe(session.handle(steps[i].event)), steps[i].actions);
        }
    }
}

TEST_F(RunningSession, FailedDecodesAreCountedApartFromLostFrames) {
    play({
        {Tick{t0, 100}, {"send Ping 100"}},
        {Datagram{{9}}, {}},  // what the decoder was given came as datagrams
        {DecodeFailed{t0}, {"send FrameLost"}},
        {DecodeFailed{t0 + 10ms}, {}},
        {DecodeFailed{t0 + 20ms}, {}},
        {Tick{t0 + 1s, 1100}, {"send Ping 1100", "statistics 0 fps 0 kbps 3 failed decodes"}},
        {Tick{t0 + 2s, 2100}, {"send Ping 2100", "statistics 0 fps 0 kbps"}},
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

// Pictures come only once the relay has the viewer's registration datagram, which may have been
// lost; without any datagram the registration is sent again, and after a while the status says
// what is missing instead of inviting a click on a picture that does not come.
TEST_F(RunningSession, UntilTheFirstDatagramTheRegistrationIsRepeatedAndTheStatusSaysSo) {
    const std::string no_datagrams = "status " + std::string(kNoDatagramsText);
    const std::string accepted = "status " + std::string(kAcceptedText);
    play({
        {Tick{t0, 0}, {"send Ping 0"}},
        {Tick{t0 + 500ms, 500}, {}},
        {Tick{t0 + 1s, 1000}, {"register udp", "send Ping 1000", "statistics 0 fps 0 kbps"}},
        // The pongs go on: the relay stream works, only datagrams are missing.
        {host_.control(Pong{1000}, 1010), {"round trip 10"}},
        {Tick{t0 + 1500ms, 1500}, {}},
        {Tick{t0 + 2s, 2000}, {"register udp", "send Ping 2000", "statistics 0 fps 0 kbps"}},
        {Tick{t0 + 4s, 4000}, {"register udp", "send Ping 4000", "statistics 0 fps 0 kbps"}},
        {Tick{t0 + 5s, 5000},
         {"register udp", no_datagrams, "send Ping 5000", "statistics 0 fps 0 kbps"}},
        {Tick{t0 + 6s, 6000}, {"register udp", "send Ping 6000", "statistics 0 fps 0 kbps"}},
        // The first datagram, whatever it holds, brings the usual text back and ends the repeats.
        {host_.cursor(1, 2, true), {accepted, "cursor 1,2 shown"}},
        {Tick{t0 + 7s, 7000}, {"send Ping 7000", "statistics 0 fps 0 kbps"}},
        {Tick{t0 + 8s, 8000}, {"send Ping 8000", "statistics 0 fps 0 kbps"}},
    });
}

TEST_F(RunningSession, TheRegistrationIsRepeatedAFewTimesAtMost) {
    std::uint32_t repeats = 0;
    for (int second = 0; second <= 60; ++second) {
        for (const auto& line : host_.describe(session_.handle(
                 Tick{t0 + std::chrono::seconds(second), static_cast<std::uint32_t>(second)}))) {
            repeats += line == "register udp" ? 1 : 0;
        }
        // The pongs keep the session alive.
        session_.handle(host_.control(Pong{0}, 1));
    }
    EXPECT_EQ(repeats, kMaxRegistrationRepeats);
    EXPECT_EQ(session_.state(), ViewerSession::State::Running);
}

// A NAT that refreshes its mapping only on outbound packets would forget the viewer's media
// path, since nothing else goes from the viewer over UDP once pictures flow.
TEST(ViewerSession, OnceDatagramsComeTheRegistrationKeepsTheNatMappingEveryFifteenSeconds) {
    struct Case {
        const char* name;
        std::chrono::milliseconds first_datagram;
        std::vector<int> registrations;  // the seconds of the ticks that send one
    };
    const Case cases[] = {
        {"datagram before the first tick", -1ms, {15, 30}},
        // Repeated until the datagram comes, then a keepalive never sooner than 15 s after it.
        {"datagram within a tick period", 2500ms, {1, 2, 18, 33}},
        {"datagram just before a tick", 3999ms, {1, 2, 3, 19, 34}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Host host;
        ViewerSession session(host.take_viewer_session());
        session.handle(host.control(Accept{}));
        if (c.first_datagram < 0ms) {
            session.handle_datagram(Bytes(40, 9), 0);
        }
        std::vector<int> registrations;
        for (int second = 0; second <= 40; ++second) {
            const auto due = t0 + std::chrono::seconds(second);
            const auto next = due + 1s;
            const auto tick = Tick{due, static_cast<std::uint32_t>(second * 1000)};
            for (const auto& line : host.describe(session.handle(tick))) {
                if (line == "register udp") {
                    registrations.push_back(second);
                }
            }
            // The host keeps answering, and the first datagram comes between ticks.
            session.handle(host.control(Pong{0}, 1));
            const auto datagram_at = t0 + c.first_datagram;
            if (datagram_at > due && datagram_at < next) {
                EXPECT_TRUE(host.describe(session.handle_datagram(Bytes(40, 9), 0)).empty());
            }
        }
        EXPECT_EQ(registrations, c.registrations);
        EXPECT_EQ(session.state(), ViewerSession::State::Running);
    }
}

// The reports of a session that ticks every 100 ms, and only those: pings and statistics are
// the other tests'.
class ReportingSession : public RunningSession {
  protected:
    Lines reports(SessionEvent event) {
        Lines lines;
        for (auto& line : host_.describe(session_.handle(std::move(event)))) {
            if (line.starts_with("send ReceiveReport")) {
                lines.push_back(std::move(line));
            }
        }
        return lines;
    }
    Lines tick(std::chrono::milliseconds at) {
        return reports(Tick{t0 + at, static_cast<std::uint32_t>(at.count())});
    }
    // Ticks from `from` to `to`, 100 ms apart, and every report they give.
    Lines ticks(std::chrono::milliseconds from, std::chrono::milliseconds to) {
        Lines lines;
        for (auto at = from; at <= to; at += 100ms) {
            for (auto& line : tick(at)) {
                lines.push_back(std::move(line));
            }
        }
        return lines;
    }
    // The records a datagram makes the viewer send (FrameLost) are opened all the same, since
    // the host opens control records in order.
    std::size_t feed(Datagram datagram) {
        const std::size_t size = datagram.bytes.size();
        host_.describe(session_.handle(std::move(datagram)));
        return size;
    }
    static std::string report(int interval_ms, std::size_t bytes, int frames, int lost, int delay) {
        return "send ReceiveReport " + std::to_string(interval_ms) + " ms " +
               std::to_string(bytes) + " bytes " + std::to_string(frames) + " frames " +
               std::to_string(lost) + " lost delay " + std::to_string(delay);
    }
};

// A host that knows only the first version never asks, and must never receive a report.
TEST_F(ReportingSession, NoReportGoesToAHostThatNeverAsked) {
    for (int second = 0; second < 40; ++second) {
        const auto start = std::chrono::milliseconds(second * 1000);
        for (std::uint16_t i = 0; i < 3; ++i) {
            feed(host_.video(static_cast<std::uint32_t>(second + 1), i, 3));
        }
        session_.handle(host_.control(Pong{0}, 1));
        EXPECT_EQ(ticks(start, start + 900ms), Lines{});
    }
}

TEST_F(ReportingSession, ReportsCountWhatCameInEachPeriodFromTheAskOn) {
    EXPECT_EQ(tick(0ms), Lines{});
    feed(host_.video(1, 0, 1, 900, 910));  // before the ask: in no report, but in the window
    session_.handle(host_.control(ReceiveReportsWanted{200}));
    // The first interval starts at the next tick.
    EXPECT_EQ(tick(100ms), Lines{});
    // A frame whole (one-way delays 10 and 12), a frame given up, a cursor and a parity
    // datagram: every datagram's bytes count, the frames and the delay only the video's.
    std::size_t bytes = feed(host_.video(2, 0, 2, 1000, 1010));
    bytes += feed(host_.video(2, 1, 2, 1000, 1012));
    bytes += feed(host_.video(3, 0, 3, 1016, 1026));
    bytes += feed(host_.video(3, 2, 3, 1016, 1026));
    bytes += feed(host_.cursor(5, 5, true));
    bytes += feed(host_.parity(3, 3, 0));
    EXPECT_EQ(tick(200ms), Lines{});
    EXPECT_EQ(tick(300ms), Lines{report(200, bytes, 1, 1, 0)});
    // A queue of 40 ms on the way: the least delay of the period is 50 where it was 10.
    bytes = feed(host_.video(4, 0, 1, 1100, 1150));
    bytes += feed(host_.video(5, 0, 1, 1116, 1170));
    EXPECT_EQ(ticks(400ms, 500ms), Lines{report(200, bytes, 2, 0, 40)});
    // No datagram at all.
    EXPECT_EQ(ticks(600ms, 700ms), Lines{report(200, 0, 0, 0, 65535)});
    // A new period keeps the interval that runs: the next report 1000 ms after the last.
    session_.handle(host_.control(ReceiveReportsWanted{1000}));
    bytes = feed(host_.video(6, 0, 1, 1200, 1210));  // the queue has drained
    EXPECT_EQ(ticks(800ms, 1600ms), Lines{});
    EXPECT_EQ(tick(1700ms), Lines{report(1000, bytes, 1, 0, 0)});
    // Period 0 stops them.
    session_.handle(host_.control(ReceiveReportsWanted{0}));
    feed(host_.video(7, 0, 1, 1300, 1310));
    EXPECT_EQ(ticks(1800ms, 5000ms), Lines{});
    // Asked again: a fresh interval from the next tick, without what came while stopped.
    feed(host_.video(8, 0, 1, 1400, 1410));
    session_.handle(host_.control(ReceiveReportsWanted{100}));
    EXPECT_EQ(tick(5100ms), Lines{});
    EXPECT_EQ(tick(5200ms), Lines{report(100, 0, 0, 0, 65535)});
}

// Periods out of bounds are taken at the nearest bound.
TEST(ViewerSession, AReportPeriodIsTakenBetweenATenthOfASecondAndTwoSeconds) {
    struct Case {
        std::uint16_t period_ms;
        int first_report_ms;  // after the tick that starts the interval
    };
    const Case cases[] = {{1, 100},     {99, 100},    {100, 100},   {250, 300},
                          {2000, 2000}, {2001, 2000}, {65535, 2000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.period_ms);
        Host host;
        ViewerSession session(host.take_viewer_session());
        session.handle(host.control(Accept{}));
        session.handle(host.control(ReceiveReportsWanted{c.period_ms}));
        int first_report = -1;
        for (int ms = 0; ms <= 3000 && first_report < 0; ms += 100) {
            session.handle(host.control(Pong{0}, 1));
            for (const auto& line : host.describe(session.handle(
                     Tick{t0 + std::chrono::milliseconds(ms), static_cast<std::uint32_t>(ms)}))) {
                if (line.starts_with("send ReceiveReport")) {
                    first_report = ms;
                }
            }
        }
        EXPECT_EQ(first_report, c.first_report_ms);
    }
}

// A report that cannot be sent is lost like a Ping: the session goes on.
TEST_F(ReportingSession, AFailedReportSendIsIgnored) {
    session_.handle(host_.control(ReceiveReportsWanted{100}));
    EXPECT_EQ(ticks(0ms, 100ms).size(), 1u);
    EXPECT_TRUE(host_.describe(session_.handle(SendFailed{SendPurpose::ReceiveReport})).empty());
    EXPECT_EQ(session_.state(), ViewerSession::State::Running);
    EXPECT_EQ(ticks(200ms, 300ms).size(), 2u);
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
