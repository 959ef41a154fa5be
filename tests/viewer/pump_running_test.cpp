// The running session in the pump against a scripted relay and host: the decoder's own thread,
// the host's messages, failed decodes and the receive reports.
#include "viewer/pump.hpp"

#include <gtest/gtest.h>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <thread>

#include "common/monotonic.hpp"
#include "viewer/pump_fixture.hpp"

namespace kestrum::viewer {
namespace {

using namespace pump_testing;

TEST_F(PumpTest, ASessionEndingDuringADecodeLetsTheDecoderGoOnItsOwnThreadAfterIt) {
    enum class End : std::uint8_t { WindowClosed, HostBye };
    const struct {
        End end;
        std::string_view text;
    } cases[] = {{End::WindowClosed, kAcceptedText}, {End::HostBye, "Disconnected"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ScriptedHost host{std::string(kPassword), kHostId};
        host.identity = host_.identity;
        asio::io_context io;
        slot_ = make_frame_slot();
        stop_ = std::make_shared<StopFlag>();
        auto threads = std::make_shared<DecoderThreads>();
        auto settings = test_settings();
        settings.make_decoder =
            [threads]() -> std::expected<std::unique_ptr<codec::H264Decoder>, std::string> {
            return std::make_unique<WatchedDecoder>(threads, 300ms);
        };
        FakeRelay* relay_of_session = nullptr;
        bool decode_seen = false;
        auto frame_then_end = Play{[&](RelayPeer& peer) -> asio::awaitable<void> {
            const VideoFragment fragment{1, 0, 1, true, now_ms(), Bytes(100, 7)};
            const Bytes datagram = *seal_video(host.session->video_sender, fragment);
            asio::steady_timer timer(co_await asio::this_coro::executor);
            // Until the viewer's registration has come, there is nowhere to send the frame.
            for (int polls = 0; polls < 200 && !threads->decoding; ++polls) {
                (void)relay_of_session->send_to_client(datagram);
                timer.expires_after(10ms);
                co_await timer.async_wait(asio::use_awaitable);
            }
            decode_seen = threads->decoding;
            if (c.end == End::WindowClosed) {
                stop_->raise();
                co_return;
            }
            std::vector<RelayMessage> bye;
            bye.push_back(Data{*seal_control(host.session->control, Bye{})});
            co_await peer.send(bye);
        }};
        std::vector<ControlMessage> seen;
        auto steps =
            script(pairing(), host.answer_hello(), send_sealed(host, Accept{}), frame_then_end);
        if (c.end == End::WindowClosed) {
            steps.push_back(read_until(host, seen, [](const ControlMessage& m) {
                return std::holds_alternative<Bye>(m);
            }));
        }
        FakeRelay relay(io, std::move(steps));
        relay_of_session = &relay;
        EXPECT_EQ(run_pump(io, relay, settings), c.text);
        kestrum::testing::run_until(io, [&] { return relay.finished(); });
        EXPECT_EQ(relay.failure(), "");
        ASSERT_TRUE(decode_seen) << "no decode was under way when the session ended";
        EXPECT_EQ(slot_->with([](FrameSlot& slot) { return slot.serial; }), 1u);
        if (c.end == End::WindowClosed) {
            EXPECT_EQ(std::count(seen.begin(), seen.end(), ControlMessage{Bye{}}), 1);
        }

        std::lock_guard lock(threads->mutex);
        EXPECT_NE(threads->made, std::thread::id{});
        EXPECT_NE(threads->made, std::this_thread::get_id());
        EXPECT_EQ(threads->destroyed, threads->made);
        EXPECT_FALSE(threads->decoded.empty());
        for (const auto& decoded : threads->decoded) {
            EXPECT_EQ(decoded, threads->made);
        }
    }
}

// A window's sessions decode one after another on the one thread it hands them, each with a
// decoder of its own that is made, used and let go there.
TEST_F(PumpTest, SessionsGivenOneDecodingThreadAllDecodeOnIt) {
    auto shared = std::make_shared<asio::thread_pool>(1);
    std::vector<std::thread::id> made;
    std::vector<std::thread::id> destroyed;
    // A thread's id may come back for a new thread once the old one has ended; what a thread
    // has counted cannot.
    std::vector<int> made_there_so_far;
    for (int session = 0; session < 2; ++session) {
        SCOPED_TRACE(::testing::Message() << "session " << session);
        ScriptedHost host{std::string(kPassword), kHostId};
        host.identity = host_.identity;
        asio::io_context io;
        slot_ = make_frame_slot();
        stop_ = std::make_shared<StopFlag>();
        auto threads = std::make_shared<DecoderThreads>();
        auto settings = test_settings();
        settings.decoding_thread = shared;
        settings.make_decoder = [threads, &made_there_so_far]()
            -> std::expected<std::unique_ptr<codec::H264Decoder>, std::string> {
            thread_local int made_here = 0;
            made_there_so_far.push_back(++made_here);
            return std::make_unique<WatchedDecoder>(threads, 0ms);
        };
        FakeRelay relay(io, script(pairing(), host.answer_hello(), send_sealed(host, Accept{}),
                                   send_sealed(host, Bye{})));
        EXPECT_EQ(run_pump(io, relay, settings), "Disconnected");
        std::lock_guard lock(threads->mutex);
        made.push_back(threads->made);
        destroyed.push_back(threads->destroyed);
    }
    EXPECT_NE(made[0], std::thread::id{});
    EXPECT_NE(made[0], std::this_thread::get_id());
    EXPECT_EQ(made[1], made[0]);
    EXPECT_EQ(made_there_so_far, (std::vector<int>{1, 2}));
    EXPECT_EQ(destroyed, made);
}

// The title drops its figures as soon as the session is over, not once the decoder and the
// link are shut down, which under Wine takes seconds: the status is marked ended before the
// decoder goes.
TEST_F(PumpTest, TheSessionIsMarkedOverBeforeItIsTornDown) {
    class WatchingDecoder : public FakeDecoder {
      public:
        WatchingDecoder(StatusHandle status, std::shared_ptr<std::atomic<int>> ended)
            : status_(std::move(status)), ended_(std::move(ended)) {}
        WatchingDecoder(const WatchingDecoder&) = delete;
        WatchingDecoder& operator=(const WatchingDecoder&) = delete;
        ~WatchingDecoder() override {
            *ended_ = status_->with([](SharedStatus& status) { return status.ended; }) ? 1 : 0;
        }

      private:
        StatusHandle status_;
        std::shared_ptr<std::atomic<int>> ended_;
    };
    auto ended = std::make_shared<std::atomic<int>>(-1);
    auto settings = test_settings();
    settings.make_decoder =
        [this, ended]() -> std::expected<std::unique_ptr<codec::H264Decoder>, std::string> {
        return std::make_unique<WatchingDecoder>(status_, ended);
    };
    FakeRelay relay(io_, script(pairing(), host_.answer_hello(), send_sealed(host_, Accept{}),
                                send_sealed(host_, Bye{})));
    EXPECT_EQ(run_pump(io_, relay, settings), "Disconnected");
    EXPECT_EQ(*ended, 1) << "the decoder went before the session was marked over";
}

// A decoder that throws (no memory for a picture, say) ends the session with "Connection lost",
// instead of ending the process from the decoding thread or leaving a window that still says
// it is connected.
TEST_F(PumpTest, ADecoderThatThrowsEndsTheSessionWithoutEndingTheProcess) {
    class ThrowingDecoder : public FakeDecoder {
      public:
        explicit ThrowingDecoder(std::atomic<bool>& threw) : threw_(threw) {}
        codec::DecodeResult decode(codec::ByteView) override {
            threw_ = true;
            throw std::bad_alloc();
        }

      private:
        std::atomic<bool>& threw_;
    };
    for (const bool when_made : {true, false}) {
        SCOPED_TRACE(when_made ? "making the decoder" : "decoding");
        ScriptedHost host{std::string(kPassword), kHostId};
        host.identity = host_.identity;
        asio::io_context io;
        std::atomic<bool> threw{false};
        auto settings = test_settings();
        settings.make_decoder =
            [&]() -> std::expected<std::unique_ptr<codec::H264Decoder>, std::string> {
            if (when_made) {
                threw = true;
                throw std::bad_alloc();
            }
            return std::make_unique<ThrowingDecoder>(threw);
        };
        FakeRelay* relay_of_session = nullptr;
        auto send_frames = Play{[&](RelayPeer&) -> asio::awaitable<void> {
            const VideoFragment fragment{1, 0, 1, true, now_ms(), Bytes(100, 7)};
            const Bytes datagram = *seal_video(host.session->video_sender, fragment);
            asio::steady_timer timer(co_await asio::this_coro::executor);
            for (int polls = 0; polls < 200 && !threw; ++polls) {
                (void)relay_of_session->send_to_client(datagram);
                timer.expires_after(10ms);
                co_await timer.async_wait(asio::use_awaitable);
            }
        }};
        FakeRelay relay(
            io, script(pairing(), host.answer_hello(), send_sealed(host, Accept{}), send_frames));
        relay_of_session = &relay;
        EXPECT_EQ(run_pump(io, relay, settings), "Connection lost");
        EXPECT_TRUE(threw);
    }
}

TEST_F(PumpTest, HostMessagesUpdateTheCursorAndRoundTripAndInputReachesTheHost) {
    std::vector<ControlMessage> seen;
    CursorShape shape{1, 1, 0, 0, Bytes{1, 2, 3, 255}};
    auto sealed = [this](ControlMessage message) {
        std::vector<RelayMessage> frames;
        frames.push_back(Data{*seal_control(host_.session->control, message)});
        return frames;
    };
    auto answer_pings_and_send_input = Play{[&](RelayPeer& peer) -> asio::awaitable<void> {
        // A Pong from the future changes nothing; a true echo gives a round trip.
        co_await peer.send(sealed(Pong{now_ms() + 60000}));
        input_->send(Key{0x1C, Key::kExtended});
        for (;;) {
            auto opened = co_await receive_control(peer);
            if (!opened) {
                co_return;
            }
            seen.push_back(*opened);
            if (auto* ping = std::get_if<Ping>(&*opened)) {
                co_await peer.send(sealed(Pong{ping->stamp_ms}));
            }
            if (std::holds_alternative<Key>(*opened)) {
                co_return;
            }
        }
    }};
    FakeRelay relay(io_, script(pairing(), host_.answer_hello(), send_sealed(host_, Accept{}),
                                send_sealed(host_, shape), answer_pings_and_send_input,
                                send_sealed(host_, Bye{})));
    EXPECT_EQ(run_pump(relay), "Disconnected");

    EXPECT_NE(std::find(seen.begin(), seen.end(), ControlMessage{Key{0x1C, Key::kExtended}}),
              seen.end());
    auto cursor = slot_->with([](FrameSlot& slot) { return slot.cursor_shape; });
    ASSERT_TRUE(cursor.has_value());
    EXPECT_EQ(cursor->pixels, shape.pixels);
    // On loopback the round trip is a few milliseconds at most, never the future stamp's minute.
    EXPECT_LT(status_->with([](SharedStatus& s) { return s.ms; }), 10000u);
}

TEST_F(PumpTest, AFailedDecodeAsksTheHostForAKeyFrameOnce) {
    using Outcome = ScriptedDecoder::Outcome;
    auto settings = test_settings();
    settings.make_decoder =
        []() -> std::expected<std::unique_ptr<codec::H264Decoder>, std::string> {
        // Two errors in a row are one run; holding a unit back after the picture is no failure.
        return std::make_unique<ScriptedDecoder>(std::vector{Outcome::Error, Outcome::Error,
                                                             Outcome::Picture, Outcome::NoPicture,
                                                             Outcome::Picture});
    };
    std::vector<ControlMessage> seen;
    FakeRelay* relay_of_session = nullptr;
    auto send_frames_and_read = Play{[&](RelayPeer& peer) -> asio::awaitable<void> {
        for (std::uint32_t frame = 1; frame <= 5; ++frame) {
            const VideoFragment fragment{frame, 0, 1, frame == 1, 0, Bytes(100, 7)};
            EXPECT_TRUE(relay_of_session->send_to_client(
                *seal_video(host_.session->video_sender, fragment)));
        }
        // Everything the pump sent before the picture reached the slot is in the stream ahead of
        // a Ping stamped after that moment.
        std::optional<std::uint32_t> shown_at;
        for (;;) {
            auto opened = co_await receive_control(peer);
            if (!opened) {
                break;
            }
            seen.push_back(*opened);
            if (!shown_at && slot_->with([](FrameSlot& slot) { return slot.serial; }) > 0) {
                shown_at = now_ms();
            }
            const auto* ping = std::get_if<Ping>(&*opened);
            if (shown_at && ping != nullptr && ping->stamp_ms > *shown_at) {
                break;
            }
        }
        auto bye = send_sealed(host_, Bye{});
        co_await bye.play(peer);
    }};
    FakeRelay relay(io_, script(pairing(), host_.answer_hello(), send_sealed(host_, Accept{}),
                                send_frames_and_read));
    relay_of_session = &relay;
    EXPECT_EQ(run_pump(relay, settings), "Disconnected");
    EXPECT_EQ(relay.failure(), "");
    EXPECT_EQ(std::count(seen.begin(), seen.end(), ControlMessage{FrameLost{}}), 1);
}

// The reports are timed by the pump's tick: at the shortest period a host may ask for they come
// that often, not with the once-a-second statistics, and carry the datagrams that came.
TEST_F(PumpTest, ReceiveReportsComeAtTheAskedPeriodWithWhatArrived) {
    auto settings = test_settings();
    settings.tick_period = PumpSettings{}.tick_period;
    std::vector<ReceiveReport> reports;
    FakeRelay* relay_of_session = nullptr;
    bool sending = true;
    bool sender_done = false;
    // One single-fragment frame every 10 ms, stamped from the monotonic clock as a host does.
    auto send_frames = [&]() -> asio::awaitable<void> {
        asio::steady_timer pause(co_await asio::this_coro::executor);
        for (std::uint32_t frame = 1; sending && frame <= 500; ++frame) {
            const VideoFragment fragment{frame,
                                         0,
                                         1,
                                         frame == 1,
                                         common::monotonic_ms(std::chrono::steady_clock::now()),
                                         Bytes(100, 7)};
            relay_of_session->send_to_client(*seal_video(host_.session->video_sender, fragment));
            pause.expires_after(10ms);
            co_await pause.async_wait(asio::use_awaitable);
        }
        sender_done = true;
    };
    auto ask_and_read_reports = Play{[&](RelayPeer& peer) -> asio::awaitable<void> {
        asio::co_spawn(co_await asio::this_coro::executor, send_frames(), asio::detached);
        co_await read_reports(peer, reports, 4);
        sending = false;
        auto bye = send_sealed(host_, Bye{});
        co_await bye.play(peer);
    }};
    FakeRelay relay(io_, reporting_session(ask_and_read_reports));
    relay_of_session = &relay;
    EXPECT_EQ(run_pump(relay, settings), "Disconnected");
    kestrum::testing::run_until(io_, [&] { return sender_done; });
    EXPECT_EQ(relay.failure(), "");
    ASSERT_EQ(reports.size(), 4u);
    for (const auto& report : reports) {
        EXPECT_GE(report.interval_ms, 100);
        EXPECT_LT(report.interval_ms, 1000);  // not held back for the statistics' second
        EXPECT_EQ(report.frames_lost, 0);
    }
    // The first interval may begin before the first frame; later ones see frames throughout.
    const auto& last = reports.back();
    EXPECT_GT(last.frames, 0);
    EXPECT_GT(last.received_bytes, last.frames * 100u);
    EXPECT_NE(last.queue_delay_ms, ReceiveReport::kUnknownDelay);
}

// A decoder slower than the frames come: the datagrams are still timed when they arrive, not
// when the pump gets round to them, so the reports show no queue on the way from the host,
// which would otherwise cut its bitrate for the viewer's own slowness. The host's frames come
// from a thread of their own (the only user of the relay's socket), as they would over the
// network while the viewer decodes.
TEST_F(PumpTest, ASlowDecoderDoesNotShowAsAQueueOnTheWay) {
    auto settings = test_settings();
    settings.tick_period = PumpSettings{}.tick_period;
    settings.make_decoder =
        []() -> std::expected<std::unique_ptr<codec::H264Decoder>, std::string> {
        return std::make_unique<SlowDecoder>(40ms);
    };
    std::vector<ReceiveReport> reports;
    FakeRelay* relay_of_session = nullptr;
    std::jthread host_frames;
    // One single-fragment frame every 5 ms, eight times what the decoder manages, for at most
    // 2 s: the backlog outgrows a queue of 64 datagrams within half a second.
    auto send_frames = [&](const std::stop_token& stop) {
        for (std::uint32_t frame = 1; !stop.stop_requested() && frame <= 400; ++frame) {
            const VideoFragment fragment{frame,
                                         0,
                                         1,
                                         frame == 1,
                                         common::monotonic_ms(std::chrono::steady_clock::now()),
                                         Bytes(100, 7)};
            relay_of_session->send_to_client(*seal_video(host_.session->video_sender, fragment));
            std::this_thread::sleep_for(5ms);
        }
    };
    auto ask_and_read_reports = Play{[&](RelayPeer& peer) -> asio::awaitable<void> {
        host_frames = std::jthread(send_frames);
        co_await read_reports(peer, reports, 8);
        host_frames.request_stop();
        host_frames.join();
        auto bye = send_sealed(host_, Bye{});
        co_await bye.play(peer);
    }};
    FakeRelay relay(io_, reporting_session(ask_and_read_reports));
    relay_of_session = &relay;
    EXPECT_EQ(run_pump(relay, settings), "Disconnected");
    EXPECT_EQ(relay.failure(), "");
    ASSERT_EQ(reports.size(), 8u);
    // A tick that comes late behind a decode may be followed by the next before any datagram:
    // such a report knows no delay.
    std::size_t known = 0;
    for (std::size_t i = 0; i < reports.size(); ++i) {
        if (reports[i].queue_delay_ms == ReceiveReport::kUnknownDelay) {
            continue;
        }
        ++known;
        // The host cuts at 50 ms; a viewer whose reading waited on the decoder reports hundreds.
        EXPECT_LT(reports[i].queue_delay_ms, 30) << "report " << i;
    }
    EXPECT_GE(known, 4u);
}

}  // namespace
}  // namespace kestrum::viewer
