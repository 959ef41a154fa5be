// The session core's pictures: fragments made into frames (parity rebuilding what was lost),
// a failed decode asking for a key frame, and the statistics counted once a second.
#include "desk/viewer_session.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "desk/viewer_session_fixture.hpp"
#include "protocol/parity.hpp"

namespace kestrum::desk {
namespace {

using namespace viewer_session_testing;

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

}  // namespace
}  // namespace kestrum::desk
