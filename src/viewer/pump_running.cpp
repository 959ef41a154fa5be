#include "viewer/pump_running.hpp"

#include "common/monotonic.hpp"
#include "desk/viewer_session.hpp"
#include "link/datagram_reader.hpp"
#include "link/use_result.hpp"
#include "viewer/decode_thread.hpp"
#include "viewer/session_events.hpp"

namespace kestrum::viewer {
namespace {

using link::use_result;
using protocol::Bytes;

constexpr std::size_t kMaxDatagram = 1500;
constexpr std::size_t kMaxInputAtStop = 256;
// Batches the receiving task reads at most before the others on the thread get a turn.
constexpr std::size_t kBatchesPerTurn = 4;

CursorImage cursor_image(protocol::CursorShape shape) {
    return CursorImage{shape.width, shape.height, shape.hot_x, shape.hot_y,
                       std::move(shape.pixels)};
}

// What one decoder call came to, on the decoding thread.
struct DecodeOutcome {
    enum class Kind : std::uint8_t { Failed, NoPicture, Picture };
    Kind kind = Kind::NoPicture;
    std::chrono::microseconds decode_time{};
    std::chrono::steady_clock::time_point ready;
};

// Carries the session core's actions out: sends on the relay stream, decodes into the frame
// slot, and writes the cursor, statistics and status texts into the shared records.
class RunningSession {
  public:
    RunningSession(SessionStart& start, link::RelayLink& link, desk::ViewerSession& core,
                   DecodeThread& decoder, std::shared_ptr<DatagramBuffers> buffers)
        : start_(start),
          link_(link),
          core_(core),
          decoder_(decoder),
          buffers_(std::move(buffers)) {}

    // Hands events to the core until it ends the session.
    asio::awaitable<void> run(SessionEvents& events) {
        while (core_.state() == desk::ViewerSession::State::Running) {
            if (start_.stop->is_raised()) {
                co_await send_queued_input(events);
                auto actions = core_.handle(desk::Stop{});
                co_await carry_out(actions);
                co_return;
            }
            auto event = co_await events.next();
            // A datagram's buffer goes back to the receiving task once it is handled.
            if (auto* datagram = std::get_if<desk::Datagram>(&event)) {
                auto actions = core_.handle_datagram(datagram->bytes, datagram->arrival_ms);
                buffers_->give_back(std::move(datagram->bytes));
                co_await carry_out(actions);
                continue;
            }
            auto actions = core_.handle(std::move(event));
            co_await carry_out(actions);
        }
    }

  private:
    // Input queued when the window closed (the releases of what was held) still reaches the
    // host before Bye. The UI sends nothing after closing, so this is at most a handful.
    asio::awaitable<void> send_queued_input(SessionEvents& events) {
        for (std::size_t taken = 0; taken < kMaxInputAtStop; ++taken) {
            auto input = events.take_input();
            if (!input || core_.state() != desk::ViewerSession::State::Running) {
                co_return;
            }
            auto actions = core_.handle(std::move(*input));
            co_await carry_out(actions);
        }
    }

    // Arguments of awaited calls are named values, never temporaries: g++ 12 can destroy a
    // temporary of a co_await expression twice.
    asio::awaitable<void> carry_out(desk::SessionActions& actions) {
        for (auto& action : actions) {
            if (auto* record = std::get_if<desk::SendRecord>(&action)) {
                auto sent = co_await link::send_data(link_.writer, record->payload);
                if (!sent) {
                    auto after = core_.handle(desk::SendFailed{record->purpose});
                    apply_local(after);
                }
            } else if (std::holds_alternative<desk::RepeatUdpRegistration>(action)) {
                (void)co_await link::send_udp_registration(*link_.udp_socket, link_.pairing_token,
                                                           link_.relay_udp_address);
            } else if (auto* frame = std::get_if<desk::DecodeFrame>(&action)) {
                // What the core makes of the outcome may be a send (FrameLost after a failure).
                auto after = co_await decode(*frame);
                co_await carry_out(after);
            } else {
                apply_local(action);
            }
        }
    }

    void apply_local(desk::SessionActions& actions) {
        for (auto& action : actions) {
            apply_local(action);
        }
    }

    // Every action but a send or a decode.
    void apply_local(desk::SessionAction& action) {
        if (auto* shape = std::get_if<desk::CursorShapeChanged>(&action)) {
            auto image = cursor_image(std::move(shape->shape));
            start_.frame_slot->with([&](FrameSlot& slot) { slot.cursor_shape = std::move(image); });
        } else if (const auto* moved = std::get_if<desk::CursorMoved>(&action)) {
            const CursorState cursor{moved->position.x, moved->position.y, moved->position.visible};
            start_.frame_slot->with([&](FrameSlot& slot) { slot.cursor = cursor; });
        } else if (const auto* ready = std::get_if<desk::StatisticsReady>(&action)) {
            start_.status->with([&](SharedStatus& status) { status.period = ready->statistics; });
        } else if (const auto* round_trip = std::get_if<desk::RoundTrip>(&action)) {
            start_.status->with([&](SharedStatus& status) { status.ms = round_trip->ms; });
        } else if (const auto* shown = std::get_if<desk::ShowStatus>(&action)) {
            set_status(*start_.status, shown->text);
        } else if (std::holds_alternative<desk::SessionEnded>(action)) {
            // Now rather than once the decoder and the link are shut down, which under Wine
            // takes seconds of a title that still shows the last figures.
            start_.status->with([](SharedStatus& status) { status.ended = true; });
        }
    }

    // Gives the core the outcome of one decoder call and returns its answer. A call that
    // yields no picture yet is no outcome: decoders hold input back before their first picture.
    // The time counted is the decoder's, up to the picture being in the slot.
    asio::awaitable<desk::SessionActions> decode(const desk::DecodeFrame& frame) {
        auto job = [&frame, slot = start_.frame_slot](codec::H264Decoder& decoder) {
            using Kind = DecodeOutcome::Kind;
            const auto started = std::chrono::steady_clock::now();
            auto result = decoder.decode(frame.access_unit);
            if (!result || !*result) {
                return DecodeOutcome{.kind = result ? Kind::NoPicture : Kind::Failed,
                                     .ready = std::chrono::steady_clock::now()};
            }
            // The picture moves into the slot; the one it replaces goes back to the decoder.
            decoder.recycle(store_picture(*slot, std::move(**result)));
            const auto ready = std::chrono::steady_clock::now();
            return DecodeOutcome{
                .kind = Kind::Picture,
                .decode_time =
                    std::chrono::duration_cast<std::chrono::microseconds>(ready - started),
                .ready = ready};
        };
        const auto outcome = co_await decoder_.run<DecodeOutcome>(std::move(job));
        switch (outcome.kind) {
            case DecodeOutcome::Kind::Failed:
                co_return core_.handle(desk::DecodeFailed{outcome.ready});
            case DecodeOutcome::Kind::NoPicture:
                co_return desk::SessionActions{};
            case DecodeOutcome::Kind::Picture:
                break;
        }
        co_return core_.handle(
            desk::PictureDecoded{.decode_time = outcome.decode_time,
                                 .stamp = frame.stamp,
                                 .picture_ms = common::monotonic_ms(outcome.ready)});
    }

    SessionStart& start_;
    link::RelayLink& link_;
    desk::ViewerSession& core_;
    DecodeThread& decoder_;
    std::shared_ptr<DatagramBuffers> buffers_;
};

// Queues the batch's datagrams that came from the relay (datagrams from anywhere else are not
// part of this session), waiting for room when the queue is
// full; false once the pump has stopped listening.
asio::awaitable<bool> queue_batch(DatagramQueue& queue, DatagramBuffers& buffers,
                                  const link::DatagramReader& batch,
                                  const asio::ip::udp::endpoint& relay) {
    const std::uint32_t arrival_ms = common::monotonic_ms(std::chrono::steady_clock::now());
    for (std::size_t i = 0; i < batch.count(); ++i) {
        if (batch.sender(i) != relay) {
            continue;
        }
        const auto bytes = batch.datagram(i);
        Bytes datagram = buffers.take();
        datagram.assign(bytes.begin(), bytes.end());
        if (!queue.try_send(std::error_code{}, std::move(datagram), arrival_ms)) {
            // A channel's try_send takes its arguments only when it succeeds; a full queue
            // leaves the datagram as it was.
            // NOLINTBEGIN(bugprone-use-after-move)
            auto send =
                queue.async_send(std::error_code{}, std::move(datagram), arrival_ms, use_result);
            // NOLINTEND(bugprone-use-after-move)
            auto [closed] = co_await std::move(send);
            if (closed) {
                co_return false;
            }
        }
    }
    co_return true;
}

// The end goes into the queue behind the last item; a queue the pump has closed refuses it.
asio::awaitable<void> end_queue(ByteQueue& queue) {
    Bytes none;
    co_await queue.async_send(asio::error::eof, std::move(none), use_result);
}

asio::awaitable<void> end_queue(DatagramQueue& queue) {
    Bytes none;
    co_await queue.async_send(asio::error::eof, std::move(none), std::uint32_t{0}, use_result);
}

}  // namespace

asio::awaitable<void> relay_receive_task(link::RelayReader reader,
                                         std::shared_ptr<ByteQueue> queue) {
    for (;;) {
        auto payload = co_await link::recv_data(reader);
        if (!payload) {
            break;
        }
        auto [error] =
            co_await queue->async_send(std::error_code{}, std::move(*payload), use_result);
        if (error) {
            co_return;
        }
    }
    co_await end_queue(*queue);
}

asio::awaitable<void> udp_receive_task(StopFlagHandle stop,
                                       std::shared_ptr<asio::ip::udp::socket> socket,
                                       asio::ip::udp::endpoint relay,
                                       std::shared_ptr<DatagramQueue> queue,
                                       std::shared_ptr<DatagramBuffers> buffers) {
    auto executor = co_await asio::this_coro::executor;
    link::DatagramReader reader(kMaxDatagram, kDatagramBatch);
    for (std::size_t batches = 1; !stop->is_raised(); ++batches) {
        // A socket that never runs dry (a flood) still leaves the pump its turns.
        if (batches % kBatchesPerTurn == 0) {
            co_await asio::post(executor, asio::use_awaitable);
        }
        auto error = co_await reader.read(*socket);
        if (error) {
            break;
        }
        if (!co_await queue_batch(*queue, *buffers, reader, relay)) {
            co_return;
        }
    }
    co_await end_queue(*queue);
}

asio::awaitable<void> run_accepted_session(SessionStart& start, link::RelayLink& link,
                                           desk::ViewerSession& core,
                                           const PumpSettings& settings) {
    auto executor = co_await asio::this_coro::executor;
    auto datagrams = std::make_shared<DatagramQueue>(executor, kDatagramQueueCapacity);
    auto relay = std::make_shared<ByteQueue>(executor, kRelayQueueCapacity);
    auto buffers = std::make_shared<DatagramBuffers>();
    // Closes both queues however the session ends, so that both receiving tasks end.
    SessionEvents events(executor, start.input.listen(executor), relay, datagrams,
                         settings.tick_period);
    asio::co_spawn(
        executor,
        udp_receive_task(start.stop, link.udp_socket, link.relay_udp_address, datagrams, buffers),
        asio::detached);
    asio::co_spawn(executor, relay_receive_task(std::move(link.reader), relay), asio::detached);

    // Ends the relay stream and the UDP socket however the session ends, so the relay learns of
    // it at once and both receiving tasks stop.
    struct CloseLink {
        link::RelayLink& link;
        ~CloseLink() {
            link.writer.close();
            std::error_code ignored;
            link.udp_socket->close(ignored);
        }
    } close_link{link};

    DecodeThread decoder(settings.decoding_thread);
    auto started = co_await decoder.start(settings.make_decoder);
    if (!started) {
        set_status(*start.status, "No H.264 decoder");
        co_return;
    }

    RunningSession running(start, link, core, decoder, buffers);
    co_await running.run(events);
}

}  // namespace kestrum::viewer
