#include "video_loop.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "common/monotonic.hpp"
#include "encoder_thread.hpp"
#include "event_log.hpp"
#include "h264_encoder.hpp"
#include "link/use_result.hpp"
#include "protocol/fragment.hpp"
#include "protocol/parity.hpp"

namespace kestrum::tools {

namespace {

using asio::awaitable;
using asio::experimental::awaitable_operators::operator||;
using link::use_result;
using protocol::Bytes;
using protocol::Session;
using Clock = std::chrono::steady_clock;

// A frame leaves in bursts of 64 datagrams (about 66 kB) a millisecond apart: an ordinary
// picture goes out at once, and a large key frame does not overrun the buffers on its way.
constexpr std::size_t kFragmentBurst = 64;
constexpr auto kBurstPause = std::chrono::milliseconds(1);

// Frames are stamped from the monotonic clock at the moment their picture shows: a viewer on
// the same machine reads the same clock and can tell how long a picture took to its screen.
std::uint32_t frame_stamp(CaptureMoment moment) {
    return common::monotonic_ms(moment);
}

// Pictures travel in a ring: captured on the capture thread, encoded on the encoder's, cut
// and sent on the session's. Two pictures are enough to keep both threads busy, and no more
// than one ever waits for the encoder.
constexpr std::size_t kPicturesInFlight = 2;
constexpr auto kProgressPeriod = std::chrono::seconds(10);

struct VideoPipeline {
    asio::any_io_executor capturing;  // the capture thread
    EncoderThread& encoder;
    std::vector<Picture> spare;
    std::uint32_t frame_id = 0;
    std::uint32_t keys = 0;
    // Since the last progress line: pictures taken, ticks skipped because the encoder still
    // held every picture, and the time spent capturing and encoding.
    std::uint32_t captured = 0;
    std::uint32_t skipped = 0;
    // With a bitrate that follows the way, what the stream may still send; the ticks it held
    // back since the last progress line.
    std::optional<FrameBudget> budget{};
    std::uint32_t held_back = 0;
    Clock::duration capture_time{};
    Clock::duration encode_time{};
    // Since the last progress line: frames sent, and the time from their capture until their
    // last datagram was handed to the socket.
    std::uint32_t sent = 0;
    Clock::duration capture_to_sent{};
    Clock::time_point last_progress = Clock::now();
    bool bitrate_refused = false;  // said once a session
};

// The encoder's bitrate and, where the viewer reports, what reached it.
std::string bitrate_text(const SessionState& state) {
    char text[96];
    const RateController& rate = state.rate;
    if (!state.adaptive_bitrate) {
        std::snprintf(text, sizeof text, "; bitrate %.2f Mbit/s (fixed)", rate.bitrate() / 1e6);
    } else if (auto received = rate.receive_rate()) {
        std::snprintf(text, sizeof text, "; bitrate %.2f Mbit/s, %.2f Mbit/s received, %llu cuts",
                      rate.bitrate() / 1e6, *received / 1e6,
                      static_cast<unsigned long long>(rate.cuts()));
    } else {
        std::snprintf(text, sizeof text, "; bitrate %.2f Mbit/s, no receive reports",
                      rate.bitrate() / 1e6);
    }
    return text;
}

double average_ms(Clock::duration total, std::uint32_t count) {
    return count == 0 ? 0.0 : std::chrono::duration<double, std::milli>(total).count() / count;
}

std::string progress_line(VideoPipeline& pipeline, const SessionState& state) {
    char timing[160];
    std::snprintf(timing, sizeof timing,
                  "; capture %.1f ms, encode %.1f ms a picture, sent %.1f ms after capture, "
                  "%u ticks skipped, %u held back for the bitrate",
                  average_ms(pipeline.capture_time, pipeline.captured),
                  average_ms(pipeline.encode_time, pipeline.captured),
                  average_ms(pipeline.capture_to_sent, pipeline.sent), pipeline.skipped,
                  pipeline.held_back);
    std::string line = "sent " + std::to_string(pipeline.frame_id) + " frames (" +
                       std::to_string(pipeline.keys) + " key frames), answered " +
                       std::to_string(state.pings) + " pings" + timing + bitrate_text(state);
    pipeline.captured = 0;
    pipeline.skipped = 0;
    pipeline.held_back = 0;
    pipeline.capture_time = {};
    pipeline.encode_time = {};
    pipeline.sent = 0;
    pipeline.capture_to_sent = {};
    return line;
}

// What a capture brings back from the capture thread.
struct Capture {
    std::optional<CaptureMoment> moment;
    CursorState cursor;
    std::optional<CursorImage> cursor_image;
    Clock::duration took{};
    std::optional<std::string> source_gone;  // why no picture will come any more
};

// Runs on the capture thread, which alone reads the source's pictures and cursor; the
// session's thread stays free to send and to answer the viewer while the screen is copied.
awaitable<Capture> take_picture(VideoSource& source, Picture& picture) {
    Capture capture;
    const auto started = Clock::now();
    capture.moment = source.capture(picture);
    capture.took = Clock::now() - started;
    if (!capture.moment) {
        capture.source_gone = source.gone();
    }
    capture.cursor = source.cursor();
    capture.cursor_image = source.take_cursor_image();
    co_return capture;
}

// Takes a picture at every frame period and hands it to the encoder. When the encoder still
// holds every picture the tick is skipped: the source is not read faster than it is sent.
awaitable<SessionEnd> capture_loop(SessionState& state, VideoSource& source,
                                   VideoPipeline& pipeline, HostContext& context) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / context.options.fps));
    auto next = Clock::now();
    for (;;) {
        timer.expires_at(next);
        if (auto [error] = co_await timer.async_wait(use_result); error) {
            co_return SessionEnd::Stopping;  // called off
        }
        next += period;
        if (next < Clock::now()) {
            next = Clock::now();  // fell behind: carry on from now rather than burst
        }
        if (pipeline.spare.empty()) {
            ++pipeline.skipped;
            continue;
        }
        if (auto& budget = pipeline.budget) {
            budget->set_bitrate(state.rate.bitrate(), Clock::now());
            if (!budget->allows(Clock::now())) {
                ++pipeline.held_back;
                ++state.ticks_held_back;
                continue;
            }
        }

        EncodeJob job;
        job.picture = std::move(pipeline.spare.back());
        pipeline.spare.pop_back();
        auto taking = take_picture(source, job.picture);
        // Not called off from here: the capture thread finishes the picture in hand, and the
        // session's cancellation stays on the session's thread.
        auto spawned = asio::co_spawn(
            pipeline.capturing, std::move(taking),
            asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
        Capture capture = co_await std::move(spawned);
        auto cancelled = co_await asio::this_coro::cancellation_state;
        if (cancelled.cancelled() != asio::cancellation_type::none) {
            co_return SessionEnd::Stopping;  // called off while the picture was taken
        }
        if (auto& image = capture.cursor_image) {
            state.outbox.try_send(std::error_code{},
                                  protocol::CursorShape{image->width, image->height, image->hot_x,
                                                        image->hot_y, std::move(image->pixels)});
        }
        if (!capture.moment) {
            if (capture.source_gone) {
                log_event(*capture.source_gone + "; ending the session");
                co_return SessionEnd::SourceFailed;
            }
            pipeline.spare.push_back(std::move(job.picture));
            continue;
        }
        pipeline.capture_time += capture.took;
        job.captured_at = *capture.moment;
        job.stamp = frame_stamp(*capture.moment);
        ++pipeline.captured;
        job.cursor = capture.cursor;
        job.bitrate = state.adaptive_bitrate ? state.rate.bitrate() : 0;
        job.key = std::exchange(state.key_frame_requested, false) ||
                  state.recovery.recover_now(Clock::now());
        if (!pipeline.encoder.submit(job)) {
            ++pipeline.skipped;
            state.key_frame_requested |= job.key;
            pipeline.spare.push_back(std::move(job.picture));
        }
    }
}

// Sends every encoded picture as it comes out of the encoder, with the cursor position of
// the moment it was captured.
awaitable<SessionEnd> send_loop(Session& session, SessionState& state, VideoPipeline& pipeline,
                                MediaSender& media, HostContext& context) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // With a bitrate that follows the way, a large frame's datagrams are spread out as well
    // once it is below the ceiling.
    std::optional<SendPacer> pacer;
    if (state.adaptive_bitrate && !context.options.unpaced) {
        pacer.emplace(state.rate.bitrate(), Clock::now());
    }
    for (;;) {
        auto done = co_await pipeline.encoder.next();
        if (!done) {
            co_return SessionEnd::Stopping;  // called off
        }
        pipeline.spare.push_back(std::move(done->picture));
        pipeline.encode_time += done->encode_time;
        if (done->bitrate_refused && !std::exchange(pipeline.bitrate_refused, true)) {
            log_event("the encoder kept its bitrate: " + *done->bitrate_refused);
        }
        if (!done->frame) {
            log_event("encoding failed: " + done->frame.error());
            co_return SessionEnd::SourceFailed;
        }
        const EncodedFrame& encoded = *done->frame;
        if (encoded.data.empty()) {
            continue;
        }
        auto fragments =
            protocol::cut_frame(encoded.data, ++pipeline.frame_id, encoded.key, done->stamp);
        if (!fragments) {
            log_event("a frame too large to send was skipped");
            state.key_frame_requested = true;
            continue;
        }
        pipeline.keys += encoded.key ? 1 : 0;
        if (encoded.key) {
            state.recovery.key_frame_sent(Clock::now());
        }
        state.frame_bytes[encoded.key ? 1 : 0] += encoded.data.size();
        state.rate.encoded(encoded.data.size(), encoded.key, Clock::now());
        if (pipeline.budget) {
            pipeline.budget->spent(encoded.data.size(), Clock::now());
        }
        ++state.frames[encoded.key ? 1 : 0];
        // The frame's parity follows its fragments, so a viewer can rebuild what was lost of
        // them as soon as the parity is in.
        std::vector<Bytes> records;
        for (const auto& fragment : *fragments) {
            if (auto record = protocol::seal_video(session.video_sender, fragment)) {
                records.push_back(std::move(*record));
            }
        }
        for (const auto& parity : protocol::make_parity(*fragments, state.fec.share(encoded.key))) {
            if (auto record = protocol::seal_parity(session.video_sender, parity)) {
                records.push_back(std::move(*record));
                ++state.parity_sent;
            }
        }
        state.fec.frame_sent(Clock::now());
        const std::size_t burst = context.options.unpaced ? 0 : kFragmentBurst;
        // Every frame once the way has shown itself slower than the ceiling; at the ceiling
        // only key frames, the only ones that overflow a short queue there, and the others
        // leave at once as they always did.
        SendPacer* pacing = nullptr;
        if (pacer) {
            pacer->set_bitrate(state.rate.pacing_rate(Clock::now()), Clock::now());
            if (encoded.key || state.rate.bitrate() < state.rate.ceiling()) {
                pacing = &*pacer;
            }
        }
        for (std::size_t i = 0; i < records.size(); ++i) {
            // A large key frame goes out in bursts, so that it does not overrun the socket
            // buffers on its way and come back as a FrameLost asking for yet another.
            auto wait = pacing ? pacing->take(records[i].size(), Clock::now()) : Clock::duration{};
            if (burst != 0 && i > 0 && i % burst == 0) {
                wait = std::max<Clock::duration>(wait, kBurstPause);
            }
            if (wait > Clock::duration{}) {
                timer.expires_after(wait);
                if (auto [error] = co_await timer.async_wait(use_result); error) {
                    co_return SessionEnd::Stopping;
                }
            }
            co_await media.send(records[i]);
            state.rate.sent(records[i].size(), Clock::now());
        }
        const CursorState& cursor = done->cursor;
        if (auto record = protocol::seal_cursor(session.cursor_sender,
                                                {cursor.x, cursor.y, cursor.visible})) {
            co_await media.send(*record);
            state.rate.sent(record->size(), Clock::now());
        }
        pipeline.capture_to_sent += Clock::now() - done->captured_at;
        ++pipeline.sent;
        if (Clock::now() - pipeline.last_progress >= kProgressPeriod) {
            pipeline.last_progress = Clock::now();
            log_event(progress_line(pipeline, state));
        }
    }
}

}  // namespace

awaitable<SessionEnd> video_loop(Session& session, SessionState& state, VideoSource& source,
                                 MediaSender& media, HostContext& context) {
    const HostOptions& options = context.options;
    auto encoder = H264Encoder::create({.width = source.width(),
                                        .height = source.height(),
                                        .fps = options.fps,
                                        .bitrate = options.bitrate,
                                        .threads = options.encoder_threads});
    if (!encoder) {
        log_event("cannot start the encoder: " + encoder.error());
        co_return SessionEnd::SourceFailed;
    }
    EncoderThread encoding(std::move(*encoder), co_await asio::this_coro::executor,
                           kPicturesInFlight);
    asio::thread_pool capture_thread(1);
    VideoPipeline pipeline{
        .capturing = capture_thread.get_executor(), .encoder = encoding, .spare = {}};
    for (std::size_t i = 0; i < kPicturesInFlight; ++i) {
        pipeline.spare.emplace_back(source.width(), source.height());
    }
    if (state.adaptive_bitrate) {
        pipeline.budget.emplace(state.rate.bitrate(), Clock::now());
    }
    auto ended = co_await (capture_loop(state, source, pipeline, context) ||
                           send_loop(session, state, pipeline, media, context));
    co_return ended.index() == 0 ? std::get<0>(ended) : std::get<1>(ended);
}

}  // namespace kestrum::tools
