#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>

#include "session_harness.hpp"

namespace kestrum::tools::testing {
namespace {

using protocol::ControlMessage;
using protocol::SessionError;

// A function template and not a lambda, so that holds<T> can itself be passed as the predicate to
// count_if and find_if.
template <typename T>
bool holds(const ControlMessage& message) {
    return std::holds_alternative<T>(message);
}

template <typename T>
std::size_t count_of(const std::vector<ControlMessage>& messages) {
    return std::count_if(messages.begin(), messages.end(), holds<T>);
}

// Frames the decoder gave no picture for carry a width and height of 0, so they never count here,
// although they are in frames().
std::size_t decoded_frames(const TestViewer& viewer, int width, int height) {
    const auto& frames = viewer.frames();
    return std::count_if(frames.begin(), frames.end(), [&](const ReceivedFrame& frame) {
        return frame.decoded_width == width && frame.decoded_height == height;
    });
}

// Busy is kept apart from NotAccepted because it says nothing about the password: attempt_from
// tries again on Busy and takes the other two as final.
enum class Attempt { Accepted, NotAccepted, Busy };

// One password attempt from a loopback source address of its own.
Attempt attempt_once(const std::string& source, const asio::ip::tcp::endpoint& relay,
                     std::uint64_t host_id, const std::string& password) {
    asio::io_context io;
    // Each early co_return below, and the time limit, leaves this value standing, so a failed
    // connect or a missing answer counts as not accepted.
    Attempt outcome = Attempt::NotAccepted;
    // The closure needs a name that lives as long as io runs: the coroutine reaches io, relay,
    // outcome and the other captures through it after every suspension.
    auto attempt = [&]() -> asio::awaitable<void> {
        // Makes an awaited socket operation return its error as a value instead of throwing it out
        // of the coroutine.
        constexpr auto use = asio::experimental::as_tuple(asio::use_awaitable);
        asio::ip::tcp::socket socket(io);
        socket.open(asio::ip::tcp::v4());
        // Has to come between open and connect. Port 0 lets the system pick the port, so only the
        // address is fixed, and that is what the relay sees as the peer.
        socket.bind({asio::ip::make_address(source), 0});
        if (auto [error] = co_await socket.async_connect(relay, use); error) {
            co_return;
        }
        auto [reader, writer] =
            link::split_relay_stream(std::make_shared<link::ByteStream>(std::move(socket)));
        // The results of both sends are ignored; a broken stream shows in the reads that follow.
        co_await link::send_message(writer, protocol::Hello{protocol::Role::Viewer});
        co_await link::send_message(writer, protocol::Connect{host_id});
        auto first = co_await link::recv_message(reader);
        // An expected that holds an error compares unequal to any message, so a failed read falls
        // through to the check after the second read.
        if (first == protocol::RelayMessage(protocol::Refused{protocol::RefuseReason::Busy})) {
            outcome = Attempt::Busy;  // still finishing with the previous viewer
            co_return;
        }
        // Paired has to be the second message. The kind of the first one is not checked beyond the
        // Busy refusal above.
        auto paired = co_await link::recv_message(reader);
        if (!first || !paired || !std::holds_alternative<protocol::Paired>(*paired)) {
            co_return;
        }
        const auto identity = protocol::Identity::generate();
        auto session = co_await desk::establish_session(reader, writer, password, host_id, identity,
                                                        std::nullopt);
        if (!session) {
            co_return;
        }
        auto answer = co_await link::recv_data(reader);
        if (answer) {
            // With a wrong password the host still answers, but its answer does not open; with
            // deny set it opens as something other than Accept. Both end as NotAccepted.
            auto opened = protocol::open_control(session->control, *answer);
            outcome = opened && holds<protocol::Accept>(*opened) ? Attempt::Accepted
                                                                 : Attempt::NotAccepted;
        }
        writer.close();
    };
    asio::co_spawn(io, attempt(), asio::detached);
    // Returns as soon as the coroutine has finished, or after 15 s with the coroutine still
    // suspended; io then destroys it on the way out.
    io.run_for(std::chrono::seconds(15));
    return outcome;
}

// The same, trying again while the host is busy; true when the host accepted.
bool attempt_from(const std::string& source, const asio::ip::tcp::endpoint& relay,
                  std::uint64_t host_id, const std::string& password) {
    // Up to 100 tries with 20 ms between them, so a host that stays busy is given about 2 s plus
    // the time of the attempts. Running out counts as not accepted.
    for (int i = 0; i < 100; ++i) {
        const Attempt outcome = attempt_once(source, relay, host_id, password);
        if (outcome != Attempt::Busy) {
            return outcome == Attempt::Accepted;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// The order of the members matters: they are destroyed from the last to the first, so the host
// stops while the relay and the data folder still exist.
class HostSession : public ::testing::Test {
  protected:
    TestRelay relay;
    TempFolder data;

    std::uint64_t start_host(HostSettings settings = {}) {
        // A host already in the optional is destroyed before the new one is built. The data folder
        // stays the same for the whole test, which is what lets a restarted host find its earlier
        // state.
        host.emplace(relay, data.path(), std::move(settings));
        auto host_id = host->wait_online();
        EXPECT_TRUE(host_id.has_value());
        // A function that returns a value cannot use ASSERT, so a host that did not get online is
        // reported above and the test goes on with the ID 0.
        return host_id.value_or(0);
    }

    // A viewer that has been accepted and is receiving.
    std::unique_ptr<TestViewer> accepted_viewer(std::uint64_t host_id) {
        auto viewer = std::make_unique<TestViewer>(relay);
        auto connected = viewer->connect(host_id);
        EXPECT_TRUE(connected.has_value());
        // Null comes back only when the connect failed. An answer other than Accept is recorded as
        // a failure, but the viewer is still returned, so an ASSERT_TRUE on the pointer does not
        // catch it.
        if (!connected) {
            return nullptr;
        }
        auto answer = viewer->open_session(host->settings().password);
        EXPECT_TRUE(answer.has_value() && answer->has_value() && holds<protocol::Accept>(**answer));
        viewer->start_receiving();
        return viewer;
    }

    // Optional so that a test can choose the settings first, and can stop and rebuild the host
    // halfway through.
    std::optional<TestHost> host;
};

TEST_F(HostSession, AcceptedViewerGetsDecodableVideoCursorAndPongs) {
    const auto host_id = start_host();
    auto viewer = accepted_viewer(host_id);
    ASSERT_TRUE(viewer);

    // Sent ahead of the wait so that the Pong has to make its way back while video is flowing.
    viewer->send(protocol::Ping{123456789});
    ASSERT_TRUE(viewer->run_until([&] { return decoded_frames(*viewer, 640, 360) >= 30; }))
        << viewer->frames().size() << " frames, " << viewer->dropped_frames() << " dropped";

    const auto& frames = viewer->frames();
    EXPECT_EQ(frames.front().frame_id, 1u);
    EXPECT_TRUE(frames.front().key);
    // Only the order is checked here, so a gap in the IDs would pass; lost frames are covered by
    // dropped_frames below.
    for (std::size_t i = 1; i < frames.size(); ++i) {
        EXPECT_GT(frames[i].frame_id, frames[i - 1].frame_id);
    }
    // The viewer never sends FrameLost in this test, so nothing should ask for a key frame after
    // the opening one.
    EXPECT_EQ(std::count_if(frames.begin(), frames.end(), [](auto& f) { return f.key; }), 1);
    // Without a frame this large the test would pass without ever putting a frame together from
    // several fragments.
    EXPECT_TRUE(std::any_of(frames.begin(), frames.end(), [](auto& f) { return f.size > 1024; }))
        << "no frame needed more than one fragment";
    EXPECT_EQ(viewer->dropped_frames(), 0u);
    EXPECT_EQ(viewer->rejected_datagrams(), 0u);

    // The shape is sent when the session starts; the Pong may overtake it.
    ASSERT_TRUE(viewer->run_until([&] {
        return count_of<protocol::Pong>(viewer->control()) > 0 &&
               count_of<protocol::CursorShape>(viewer->control()) > 0;
    }));
    const auto& control = viewer->control();
    ASSERT_FALSE(control.empty());
    const auto shape_record =
        std::find_if(control.begin(), control.end(), holds<protocol::CursorShape>);
    // The iterator is dereferenced next, so a missing record has to end the test here.
    ASSERT_NE(shape_record, control.end());
    const auto& shape = std::get<protocol::CursorShape>(*shape_record);
    // Four bytes a pixel. The width is widened to size_t first so that the product is not worked
    // out in a narrower type.
    EXPECT_EQ(shape.pixels.size(), std::size_t{shape.width} * shape.height * 4);
    const auto pong = std::find_if(control.begin(), control.end(), holds<protocol::Pong>);
    EXPECT_EQ(std::get<protocol::Pong>(*pong).stamp_ms, 123456789u);

    // With no positions at all the loop below would check nothing and still pass.
    ASSERT_FALSE(viewer->cursors().empty());
    for (const auto& cursor : viewer->cursors()) {
        EXPECT_TRUE(cursor.visible);
        EXPECT_GE(cursor.x, 0);
        EXPECT_LT(cursor.x, 640);
        EXPECT_GE(cursor.y, 0);
        EXPECT_LT(cursor.y, 360);
    }
}

// A picture of noise: every frame is large and a key frame runs to hundreds of fragments.
class NoiseSource : public SyntheticSource {
  public:
    NoiseSource(int width, int height) : SyntheticSource(width, height) {}
    std::optional<CaptureMoment> capture(Picture& picture) override {
        // The base class fills in the whole picture; only its luma is then overwritten, and the
        // moment it returns is dropped for a fresh one.
        SyntheticSource::capture(picture);
        for (auto& sample : picture.y) {
            // A linear congruential generator that wraps at 32 bits. The top byte is used because
            // the low bits of such a generator repeat after a few steps: from state 1 the first
            // step gives 1,103,527,590, whose top byte is 65.
            state_ = state_ * 1103515245 + 12345;
            sample = static_cast<std::uint8_t>(state_ >> 24);
        }
        return std::chrono::steady_clock::now();
    }

  private:
    // Carried from one capture to the next, so each picture differs from the one before and
    // prediction between frames saves little. The fixed start gives the same noise in every run.
    std::uint32_t state_ = 1;
};

TEST_F(HostSession, LargeFramesKeepFlowing) {
    // 20 Mbit/s at the default 30 fps leaves about 83,000 bytes for an average frame, so the
    // frames after the key frame are large as well.
    const auto host_id =
        start_host({.width = 640, .height = 360, .bitrate = 20'000'000, .source = [] {
                        return std::make_unique<NoiseSource>(640, 360);
                    }});
    auto viewer = accepted_viewer(host_id);
    ASSERT_TRUE(viewer);
    ASSERT_TRUE(viewer->run_until([&] { return decoded_frames(*viewer, 640, 360) >= 30; }))
        << viewer->frames().size() << " frames, " << viewer->dropped_frames() << " dropped";
    const auto& frames = viewer->frames();
    EXPECT_GT(frames.front().size, 64u * 1024)
        << "the key frame is not large enough to matter: frame " << frames.front().frame_id
        << " of " << frames.front().size << " bytes, then " << frames[1].size << " bytes";
    // A key frame sent in one burst overruns the socket buffers, is lost, and the FrameLost it
    // causes asks for another one just as large; a lost frame now and then under load is fine.
    EXPECT_LE(viewer->dropped_frames(), 3u);
}

// A screen whose resolution is changed twice while it is watched: 640x360 for the first 20
// pictures, then 320x180 for 20, then 800x450.
class ResizingSource : public VideoSource {
  public:
    int width() const override { return pattern().width(); }
    int height() const override { return pattern().height(); }
    std::optional<CaptureMoment> capture(Picture& picture) override {
        const TestPattern& now = pattern();
        if (picture.width != now.width() || picture.height != now.height()) {
            picture = Picture(now.width(), now.height());
        }
        now.render(++captured_, picture);
        return std::chrono::steady_clock::now();
    }
    CursorState cursor() const override { return {}; }
    std::optional<CursorImage> take_cursor_image() override { return std::nullopt; }

  private:
    const TestPattern& pattern() const {
        return captured_ < 20 ? patterns_[0] : captured_ < 40 ? patterns_[1] : patterns_[2];
    }

    const TestPattern patterns_[3] = {{640, 360}, {320, 180}, {800, 450}};
    std::atomic<std::uint32_t> captured_ = 0;
};

TEST_F(HostSession, PictureOfANewSizeStartsWithAKeyFrameTheViewerDecodes) {
    const auto host_id = start_host({.source = [] { return std::make_unique<ResizingSource>(); }});
    auto viewer = accepted_viewer(host_id);
    ASSERT_TRUE(viewer);
    ASSERT_TRUE(viewer->run_until([&] { return decoded_frames(*viewer, 800, 450) >= 10; }))
        << viewer->frames().size() << " frames, " << viewer->dropped_frames() << " dropped";

    // Every frame decodes, each size comes in one run and its first frame is a key frame.
    std::vector<std::pair<int, int>> sizes;
    for (const ReceivedFrame& frame : viewer->frames()) {
        SCOPED_TRACE("frame " + std::to_string(frame.frame_id));
        ASSERT_NE(frame.decoded_width, 0);
        const std::pair size{frame.decoded_width, frame.decoded_height};
        if (sizes.empty() || sizes.back() != size) {
            EXPECT_TRUE(frame.key);
            sizes.push_back(size);
        }
    }
    EXPECT_EQ(sizes, (std::vector<std::pair<int, int>>{{640, 360}, {320, 180}, {800, 450}}));
    EXPECT_EQ(viewer->dropped_frames(), 0u);
}

// A display that goes away after its tenth picture, and whose next source (the next session's)
// works again.
class VanishingSource : public SyntheticSource {
  public:
    VanishingSource() : SyntheticSource(640, 360) {}
    std::optional<CaptureMoment> capture(Picture& picture) override {
        if (++captured_ > 10) {
            return std::nullopt;
        }
        return SyntheticSource::capture(picture);
    }
    std::optional<std::string> gone() const override {
        if (captured_ <= 10) {
            return std::nullopt;
        }
        return "the test display went away";
    }

  private:
    int captured_ = 0;
};

TEST_F(HostSession, SourceThatGoesAwayEndsTheSessionWithAByeAndTheHostServesTheNext) {
    const auto host_id = start_host({.source = [] { return std::make_unique<VanishingSource>(); }});
    auto first = accepted_viewer(host_id);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->run_until([&] { return count_of<protocol::Bye>(first->control()) > 0; }))
        << first->frames().size() << " frames";
    EXPECT_LE(first->frames().size(), 10u);
    EXPECT_TRUE(first->run_until([&] { return first->stream_ended(); }));

    auto second = accepted_viewer(host_id);
    ASSERT_TRUE(second);
    ASSERT_TRUE(second->run_until([&] { return second->frames().size() >= 3; }));
}

// Average size of the frames from index `from` on, key frames left out.
double average_frame_size(const std::vector<ReceivedFrame>& frames, std::size_t from) {
    std::size_t bytes = 0;
    std::size_t count = 0;
    for (std::size_t i = from; i < frames.size(); ++i) {
        if (!frames[i].key) {
            bytes += frames[i].size;
            ++count;
        }
    }
    return count == 0 ? 0.0 : static_cast<double>(bytes) / static_cast<double>(count);
}

// The host asks for receive reports after the Accept unless its bitrate is fixed. Reports of a
// standing queue and 500 kbit/s received bring the encoder's 2 Mbit/s down (a desktop that needs
// more); a viewer that never reports keeps it, and a host with a fixed bitrate pays reports no
// heed.
TEST_F(HostSession, ReceiveReportsOfAQueueLowerTheBitrate) {
    const struct {
        const char* name;
        bool fixed_bitrate;
        bool report;
        bool lowered;
    } cases[] = {
        {"reports of a queue", false, true, true},
        {"no reports", false, false, false},
        {"fixed bitrate", true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto host_id =
            start_host({.width = 640,
                        .height = 360,
                        .bitrate = 2'000'000,
                        .fixed_bitrate = c.fixed_bitrate,
                        .source = [] { return std::make_unique<DesktopSource>(640, 360, 30); }});
        auto viewer = accepted_viewer(host_id);
        ASSERT_TRUE(viewer);
        ASSERT_TRUE(viewer->run_until([&] { return viewer->frames().size() >= 15; }));
        const auto& control = viewer->control();
        const auto wanted =
            std::find_if(control.begin(), control.end(), holds<protocol::ReceiveReportsWanted>);
        if (c.fixed_bitrate) {
            EXPECT_EQ(wanted, control.end());
        } else {
            ASSERT_NE(wanted, control.end());
            EXPECT_EQ(std::get<protocol::ReceiveReportsWanted>(*wanted).period_ms, 200);
        }
        const double before = average_frame_size(viewer->frames(), 5);

        // Two seconds of reports, one each 200 ms, as a viewer behind a slow link sends them.
        for (int i = 0; i < 10; ++i) {
            if (c.report) {
                viewer->send(protocol::ReceiveReport{.interval_ms = 200,
                                                     .received_bytes = 500'000 / 8 / 5,
                                                     .frames = 6,
                                                     .frames_lost = 0,
                                                     .queue_delay_ms = 100});
            }
            const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
            viewer->run_until([&] { return std::chrono::steady_clock::now() >= next; });
        }
        const std::size_t later = viewer->frames().size();
        ASSERT_TRUE(viewer->run_until([&] { return viewer->frames().size() >= later + 10; }));
        const double after = average_frame_size(viewer->frames(), later);
        if (c.lowered) {
            EXPECT_LT(after * 3, before) << before << " bytes a frame, then " << after;
        } else {
            EXPECT_GT(after, 0.7 * before) << before << " bytes a frame, then " << after;
        }
        viewer->leave();
        host.reset();
    }
}

// A source that says its pictures showed at moments of its own choosing, 40 ms apart on the
// monotonic clock, long before the session.
class BackdatedSource : public SyntheticSource {
  public:
    static constexpr std::uint32_t kFirstMs = 5'000'000;
    static constexpr std::uint32_t kStepMs = 40;

    BackdatedSource(int width, int height) : SyntheticSource(width, height) {}
    std::optional<CaptureMoment> capture(Picture& picture) override {
        SyntheticSource::capture(picture);
        // The counter is raised before it is used: the first picture shows at 5,000,040 ms, the
        // second at 5,000,080 ms, and none at kFirstMs itself.
        return CaptureMoment(std::chrono::milliseconds(kFirstMs + kStepMs * ++taken_));
    }

  private:
    std::uint32_t taken_ = 0;
};

TEST_F(HostSession, FramesAreStampedWithTheMomentTheirPictureShowed) {
    const auto host_id =
        start_host({.source = [] { return std::make_unique<BackdatedSource>(640, 360); }});
    auto viewer = accepted_viewer(host_id);
    ASSERT_TRUE(viewer);
    ASSERT_TRUE(viewer->run_until([&] { return viewer->frames().size() >= 5; }));
    // No picture carries this value, so the strict comparison holds for the first frame too.
    std::uint32_t previous = BackdatedSource::kFirstMs;
    for (const auto& frame : viewer->frames()) {
        SCOPED_TRACE("frame " + std::to_string(frame.frame_id));
        EXPECT_GT(frame.stamp, previous);
        // A multiple of the step and not exactly one step, because a picture that never became a
        // received frame leaves a gap of 80 ms or more. Stamps taken from the host's own clock
        // would meet this grid only by chance.
        EXPECT_EQ((frame.stamp - BackdatedSource::kFirstMs) % BackdatedSource::kStepMs, 0u);
        previous = frame.stamp;
    }
}

TEST_F(HostSession, InputIsLoggedAndFrameLostBringsAKeyFrame) {
    const auto host_id = start_host();
    auto viewer = accepted_viewer(host_id);
    ASSERT_TRUE(viewer);
    // Gets the opening key frame out of the way, so that the one looked for below is a new one.
    ASSERT_TRUE(viewer->run_until([&] { return viewer->frames().size() >= 5; }));

    viewer->send(protocol::Pointer{32768, 100, 1, 0});
    viewer->send(protocol::Key{0x1C, protocol::Key::kReleased});
    // An index and not an iterator: the vector grows while run_until receives, which may move its
    // elements. The predicate works out its start from begin() again on each call.
    const std::size_t before = viewer->frames().size();
    viewer->send(protocol::FrameLost{});
    ASSERT_TRUE(viewer->run_until([&] {
        const auto& frames = viewer->frames();
        return std::any_of(frames.begin() + before, frames.end(), [](auto& f) { return f.key; });
    }));

    // The host has handled the input before the FrameLost behind it.
    const auto lines = host->input_log_lines();
    ASSERT_EQ(lines.size(), 2u);
    // The log writes numbers in decimal, so scan code 0x1C in the next line appears as 28, and
    // kReleased as flags 1.
    EXPECT_EQ(lines[0], R"({"type":"pointer","x":32768,"y":100,"buttons":1,"wheel":0})");
    EXPECT_EQ(lines[1], R"({"type":"key","scan":28,"flags":1,"released":true,"extended":false})");
}

TEST_F(HostSession, WrongPasswordGetsAnAnswerThatDoesNotOpenThenThePairingEnds) {
    const auto host_id = start_host();
    TestViewer viewer(relay);
    ASSERT_TRUE(viewer.connect(host_id).has_value());
    auto answer = viewer.open_session("not the password");
    // The answer has two layers: the outer one says that something arrived before the stream
    // ended, the inner one whether it opened. A wrong password must give the first without the
    // second.
    ASSERT_TRUE(answer.has_value()) << "the host sent no answer at all";
    ASSERT_FALSE(answer->has_value());
    EXPECT_EQ(answer->error(), SessionError::Crypto);

    // Started without an Accept, because it is the background reading that notices the end of the
    // stream.
    viewer.start_receiving();
    EXPECT_TRUE(viewer.run_until([&] { return viewer.stream_ended(); }));
    EXPECT_TRUE(viewer.frames().empty());

    // The host is free again for the right password.
    auto next = accepted_viewer(host_id);
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->run_until([&] { return !next->frames().empty(); }));
}

TEST_F(HostSession, FiveFailedPasswordsTurnTheNextViewersAway) {
    const auto host_id = start_host();
    for (int attempt = 0; attempt < 5; ++attempt) {
        // A viewer for each attempt, all from the same loopback address, so that the failures add
        // up under one source.
        TestViewer viewer(relay);
        ASSERT_TRUE(viewer.connect(host_id).has_value());
        auto answer = viewer.open_session("wrong password " + std::to_string(attempt));
        ASSERT_TRUE(answer.has_value() && !answer->has_value()) << attempt;
        viewer.start_receiving();
        // Waits until the host has dropped this pairing; otherwise the next connect could be
        // refused as Busy and the attempt would not count.
        ASSERT_TRUE(viewer.run_until([&] { return viewer.stream_ended(); }));
    }
    // Even the right password now gets no handshake: the relay passes on the host's refusal
    // and the pairing ends at once.
    TestViewer locked_out(relay);
    ASSERT_TRUE(locked_out.connect(host_id).has_value());
    EXPECT_FALSE(locked_out.open_session(host->settings().password).has_value());
    EXPECT_TRUE(locked_out.stream_ended());
    // An empty opening_error() compares unequal, so a stream that merely ended without a reason
    // fails here.
    EXPECT_EQ(locked_out.opening_error(),
              link::LinkError::refused(protocol::RefuseReason::TooManyAttempts));
}

// A frozen viewer (it stops pinging) and one that never says hello must not keep the host.
TEST_F(HostSession, SilentViewersAreDroppedAndTheHostServesTheNext) {
    using namespace std::chrono_literals;
    const auto host_id = start_host({.answer_limit = 400ms, .silence_limit = 1000ms});

    auto frozen = accepted_viewer(host_id);
    ASSERT_TRUE(frozen);
    // Six rounds of 250 ms make 1.5 s, past the 1 s silence limit, while the gap between two pings
    // stays well below it.
    for (int i = 0; i < 6; ++i) {
        frozen->send(protocol::Ping{static_cast<std::uint32_t>(i)});
        // The condition never holds, so this simply keeps receiving for the full 250 ms.
        frozen->run_until([] { return false; }, 250ms);
    }
    // Pings kept it going for longer than the limit; then it goes quiet.
    EXPECT_FALSE(frozen->stream_ended());
    EXPECT_TRUE(frozen->run_until([&] { return frozen->stream_ended(); }));
    // A viewer dropped for its silence is still told so, and just once, before the stream ends.
    EXPECT_EQ(count_of<protocol::Bye>(frozen->control()), 1u);

    TestViewer mute(relay);
    // Paired but never opens a session, so it is the 400 ms answer limit that has to end this one.
    ASSERT_TRUE(mute.connect(host_id).has_value());
    mute.start_receiving();  // the host sends it nothing to open
    EXPECT_TRUE(mute.run_until([&] { return mute.stream_ended(); }));

    EXPECT_TRUE(accepted_viewer(host_id));
}

// After an outage the viewer's pings come with TCP's next retransmission, not when the link
// is back: from Linux's 200 ms first timeout, doubling, the first retransmission after an 8 s
// outage leaves 12.6 s after the last segment that got through. The session must still be
// there for it and for the next ping.
TEST(HostSilenceLimit, OutlastsTheTcpBackoffAfterAnEightSecondOutage) {
    using namespace std::chrono_literals;
    std::chrono::milliseconds timeout = 200ms;
    std::chrono::milliseconds retransmitted_at = timeout;
    // The timeouts of 200, 400, 800, 1600, 3200 and 6400 ms add up to 600, 1400, 3000, 6200 and
    // then 12,600 ms, the first sum past the outage.
    while (retransmitted_at < 8s) {
        timeout *= 2;
        retransmitted_at += timeout;
    }
    EXPECT_EQ(retransmitted_at, 12600ms);
    // The extra second leaves room for the ping that follows the retransmitted one.
    EXPECT_GT(kViewerSilenceLimit, retransmitted_at + 1s);
}

// Failures count per source address: a guesser elsewhere only slows itself down.
TEST_F(HostSession, GuessesFromAnotherAddressNeverKeepTheOwnerOut) {
    const auto host_id = start_host();
    const std::string password = host->settings().password;
    int owner_in = 0;
    // Eight rounds go past the five failures that lock an address out, so the later guesses are
    // made from a locked address while the owner still has to get in every time.
    for (int round = 0; round < 8; ++round) {
        EXPECT_FALSE(attempt_from("127.0.0.50", relay.tcp(), host_id, "not the password"));
        owner_in += attempt_from("127.0.0.60", relay.tcp(), host_id, password) ? 1 : 0;
    }
    EXPECT_EQ(owner_in, 8);
}

TEST_F(HostSession, DenyOptionAnswersWithADenyTheViewerCanOpen) {
    const auto host_id = start_host({.deny = true});
    TestViewer viewer(relay);
    ASSERT_TRUE(viewer.connect(host_id).has_value());
    auto answer = viewer.open_session(host->settings().password);
    ASSERT_TRUE(answer.has_value() && answer->has_value());
    // The Deny opens because the password was right; that is what sets a refusal by the host apart
    // from a wrong password.
    EXPECT_TRUE(holds<protocol::Deny>(**answer));
    viewer.start_receiving();
    EXPECT_TRUE(viewer.run_until([&] { return viewer.stream_ended(); }));
}

TEST_F(HostSession, RelayRefusesAnUnknownIdAndASecondViewer) {
    const auto host_id = start_host();
    TestViewer stranger(relay);
    // Picks an ID that cannot be the host's own, whichever one the relay gave it.
    const std::uint64_t unknown = host_id == 1'000'000'001 ? 1'000'000'002 : 1'000'000'001;
    auto refused = stranger.connect(unknown);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), link::LinkError::refused(protocol::RefuseReason::NotRegistered));

    auto first = accepted_viewer(host_id);
    ASSERT_TRUE(first);
    TestViewer second(relay);
    auto busy = second.connect(host_id);
    ASSERT_FALSE(busy.has_value());
    EXPECT_EQ(busy.error(), link::LinkError::refused(protocol::RefuseReason::Busy));
    // The refused second viewer must not have disturbed the session that is running.
    EXPECT_TRUE(first->run_until([&] { return first->frames().size() >= 3; }));
}

TEST_F(HostSession, ViewerByeEndsTheSessionAndTheNextViewerIsServed) {
    const auto host_id = start_host();
    auto first = accepted_viewer(host_id);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->run_until([&] { return first->frames().size() >= 3; }));
    first->send(protocol::Bye{});
    EXPECT_TRUE(first->run_until([&] { return first->stream_ended(); }));

    auto second = accepted_viewer(host_id);
    ASSERT_TRUE(second);
    ASSERT_TRUE(second->run_until([&] { return second->frames().size() >= 3; }));
    // Frame numbers start again and the first frame is a key frame, so nothing of the first
    // session's encoding is carried into the second.
    EXPECT_EQ(second->frames().front().frame_id, 1u);
    EXPECT_TRUE(second->frames().front().key);
}

// Counts the input a session leaves for the source to release.
class ReleaseCountingSource : public SyntheticSource {
  public:
    ReleaseCountingSource(std::shared_ptr<std::atomic<int>> releases)
        : SyntheticSource(640, 360), releases_(std::move(releases)) {}
    void key(std::uint16_t, std::uint8_t) override { ++keys_; }
    // Adds 1 when a key had arrived before the release and 100 when none had, so a total of
    // exactly 1 means one release that came after the key. Two such releases would give 2.
    void release_all() override { releases_->fetch_add(keys_ > 0 ? 1 : 100); }

  private:
    // Shared with the test, which outlives the source, and atomic because the host calls the
    // source on another thread.
    std::shared_ptr<std::atomic<int>> releases_;
    int keys_ = 0;
};

TEST_F(HostSession, WhatTheViewerHeldIsReleasedWhenTheSessionEnds) {
    auto releases = std::make_shared<std::atomic<int>>(0);
    const auto host_id = start_host(
        {.source = [releases] { return std::make_unique<ReleaseCountingSource>(releases); }});
    auto viewer = accepted_viewer(host_id);
    ASSERT_TRUE(viewer);
    viewer->send(protocol::Key{0x1D, 0});
    // Follows the key on the same control stream with no release in between, so the key is still
    // held when the session ends.
    viewer->send(protocol::Bye{});
    EXPECT_TRUE(viewer->run_until([&] { return releases->load() != 0; }));
    EXPECT_EQ(releases->load(), 1);
}

TEST_F(HostSession, StoppingTheHostSaysByeToTheViewer) {
    const auto host_id = start_host();
    auto viewer = accepted_viewer(host_id);
    ASSERT_TRUE(viewer);
    ASSERT_TRUE(viewer->run_until([&] { return viewer->frames().size() >= 3; }));
    // Returns only once the host has finished, so the viewer reads the Bye afterwards from what
    // the stream still holds.
    host->stop();
    EXPECT_TRUE(viewer->run_until([&] { return count_of<protocol::Bye>(viewer->control()) > 0; }));
}

TEST_F(HostSession, RestartedHostResumesItsId) {
    const auto first_id = start_host();
    host->stop();
    // The first host is gone completely before the second opens the same data folder.
    host.reset();
    const auto second_id = start_host();
    EXPECT_EQ(second_id, first_id);
    auto viewer = accepted_viewer(second_id);
    ASSERT_TRUE(viewer);
}

TEST(HostReconnect, HostComesBackWithItsIdWhenTheRelayRestarts) {
    TempFolder relay_data;
    TempFolder host_data;
    auto relay = std::make_unique<TestRelay>(relay_data.path(), 0, 0);
    // The first relay takes ports of the system's choice; they are kept because the host goes on
    // calling the same address after the restart.
    const auto tcp_port = relay->tcp().port();
    const auto udp_port = relay->udp().port();
    TestHost host(*relay, host_data.path());
    const auto host_id = host.wait_online();
    ASSERT_TRUE(host_id.has_value());

    // Destroyed before the new relay is built. A plain assignment would build the new one first,
    // while the old one still held the ports.
    relay.reset();
    relay = std::make_unique<TestRelay>(relay_data.path(), tcp_port, udp_port);
    // The host retries on its own and resumes; a viewer then gets through.
    bool connected = false;
    for (int attempt = 0; attempt < 100 && !connected; ++attempt) {
        TestViewer probe(*relay);
        auto result = probe.connect(*host_id);
        // Offline means that the relay knows the ID but the host is not back yet, so this waits,
        // up to about 10 s. Any other refusal, such as NotRegistered after lost registrations,
        // fails the test at once.
        if (!result &&
            result.error() == link::LinkError::refused(protocol::RefuseReason::Offline)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        ASSERT_TRUE(result.has_value());
        connected = true;
    }
    ASSERT_TRUE(connected);
}

}  // namespace
}  // namespace kestrum::tools::testing
