// What the session core tells the relay and the host of the datagrams it gets: the UDP
// registration, repeated until the first datagram comes and then kept up for a NAT's sake, and
// the receive reports a host asks for.
#include "desk/viewer_session.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "desk/viewer_session_fixture.hpp"

namespace kestrum::desk {
namespace {

using namespace viewer_session_testing;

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

}  // namespace
}  // namespace kestrum::desk
