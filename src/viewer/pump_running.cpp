#include "viewer/pump_running.hpp"

#include <asio/experimental/as_tuple.hpp>

#include <array>
#include <limits>
#include <vector>

#include "desk/session_client.hpp"
#include "viewer/pump_events.hpp"

namespace kestrum::viewer {
namespace {

using asio::experimental::as_tuple;
using protocol::Bytes;
using protocol::ControlMessage;

constexpr std::size_t kDatagramQueueCapacity = 64;
constexpr std::size_t kRelayQueueCapacity = 32;
constexpr std::size_t kMaxDatagram = 1500;

void add_saturating(std::uint32_t& counter, std::uint64_t amount) {
    constexpr std::uint64_t most = std::numeric_limits<std::uint32_t>::max();
    counter = static_cast<std::uint32_t>(std::min<std::uint64_t>(most, counter + amount));
}

CursorImage cursor_image(protocol::CursorShape shape) {
    return CursorImage{shape.width, shape.height, shape.hot_x, shape.hot_y,
                       std::move(shape.pixels)};
}

// Why the event loop ended; nothing further is shown for Quiet.
enum class Ending { Quiet, Disconnected, ConnectionLost };

class RunningSession {
  public:
    RunningSession(SessionStart& start, link::RelayLink& link, protocol::Session& session,
                   std::unique_ptr<codec::H264Decoder> decoder)
        : start_(start), link_(link), session_(session), decoder_(std::move(decoder)) {}

    // Handles events until one ends the session.
    asio::awaitable<Ending> run(PumpEvents& events) {
        last_statistics_ = events.next_tick_due();
        for (;;) {
            if (start_.stop->is_raised()) {
                const ControlMessage bye = protocol::Bye{};
                co_await send(bye);
                co_return Ending::Quiet;
            }
            auto event = co_await events.next();
            auto ending = co_await handle(event);
            if (ending) {
                co_return *ending;
            }
        }
    }

  private:
    // Arguments of awaited calls are named values, never temporaries: g++ 12 can destroy a
    // temporary of a co_await expression twice.
    asio::awaitable<bool> send(const ControlMessage& message) {
        auto sent = co_await desk::send_session_message(link_.writer, session_.control, message);
        co_return sent.has_value();
    }

    asio::awaitable<std::optional<Ending>> handle(PumpEvent& event) {
        if (auto* tick = std::get_if<TickEvent>(&event)) {
            co_await on_tick(tick->due);
        } else if (auto* input = std::get_if<InputEvent>(&event)) {
            co_return co_await on_input(*input);
        } else if (std::holds_alternative<InputClosed>(event)) {
            co_return Ending::Quiet;
        } else if (auto* payload = std::get_if<RelayPayload>(&event)) {
            co_return on_relay_payload(payload->bytes);
        } else if (std::holds_alternative<RelayClosed>(event)) {
            co_return Ending::ConnectionLost;
        } else if (auto* datagram = std::get_if<Datagram>(&event)) {
            co_await on_datagram(datagram->bytes);
        }
        co_return std::nullopt;
    }

    asio::awaitable<void> on_tick(Clock::time_point due) {
        const ControlMessage ping = protocol::Ping{now_ms()};
        co_await send(ping);
        if (due - last_statistics_ < std::chrono::seconds(1)) {
            co_return;
        }
        start_.status->with([&](SharedStatus& status) {
            status.fps = decoded_pictures_;
            status.kbps = received_bytes_ / 1000;
        });
        decoded_pictures_ = 0;
        received_bytes_ = 0;
        last_statistics_ = due;
    }

    asio::awaitable<std::optional<Ending>> on_input(const InputEvent& input) {
        ControlMessage message =
            std::visit([](auto event) -> ControlMessage { return event; }, input);
        bool sent = co_await send(message);
        if (!sent) {
            co_return Ending::ConnectionLost;
        }
        co_return std::nullopt;
    }

    std::optional<Ending> on_relay_payload(const Bytes& payload) {
        auto message = protocol::open_control(session_.control, payload);
        if (!message) {
            return std::nullopt;
        }
        if (std::holds_alternative<protocol::Deny>(*message) ||
            std::holds_alternative<protocol::Bye>(*message)) {
            return Ending::Disconnected;
        }
        if (auto* shape = std::get_if<protocol::CursorShape>(&*message)) {
            auto image = cursor_image(std::move(*shape));
            start_.frame_slot->with([&](FrameSlot& slot) { slot.cursor_shape = std::move(image); });
        } else if (auto* pong = std::get_if<protocol::Pong>(&*message)) {
            std::uint64_t now = now_ms();
            if (now >= pong->stamp_ms) {
                auto round_trip = static_cast<std::uint32_t>(now - pong->stamp_ms);
                start_.status->with([&](SharedStatus& status) { status.ms = round_trip; });
            }
        }
        return std::nullopt;
    }

    asio::awaitable<void> on_datagram(const Bytes& datagram) {
        add_saturating(received_bytes_, datagram.size());
        if (datagram.empty()) {
            co_return;
        }
        if (datagram[0] == 2) {
            on_cursor_record(datagram);
        } else if (datagram[0] == 1) {
            co_await on_video_datagram(datagram);
        } else if (datagram[0] == protocol::kParityRecordKind) {
            auto outcome = desk::receive_parity(assembler_, session_.parity, datagram);
            co_await on_assembly(std::move(outcome));
        }
    }

    void on_cursor_record(const Bytes& datagram) {
        auto position = protocol::open_cursor(session_.cursor, datagram);
        if (!position) {
            return;
        }
        CursorState cursor{position->x, position->y, position->visible};
        start_.frame_slot->with([&](FrameSlot& slot) { slot.cursor = cursor; });
    }

    asio::awaitable<void> on_video_datagram(const Bytes& datagram) {
        auto outcome = desk::receive_media(assembler_, session_.video, datagram);
        co_await on_assembly(std::move(outcome));
    }

    asio::awaitable<void> on_assembly(
        std::expected<protocol::AssemblyOutcome, desk::DeskError> outcome) {
        if (outcome && outcome->status == protocol::AssemblyStatus::Dropped) {
            const ControlMessage frame_lost = protocol::FrameLost{};
            co_await send(frame_lost);
        } else if (outcome && outcome->status == protocol::AssemblyStatus::Complete) {
            pending_frames_.push_back(std::move(outcome->frame->data));
        }
        decode_pending();
    }

    // Every pending frame goes to the decoder, oldest first; only the newest picture is kept.
    void decode_pending() {
        std::optional<codec::DecodedFrame> newest;
        for (auto& frame : pending_frames_) {
            auto result = decoder_->decode(frame);
            if (result && *result) {
                newest = std::move(**result);
            }
        }
        pending_frames_.clear();
        if (!newest) {
            return;
        }
        add_saturating(decoded_pictures_, 1);
        store_picture(*start_.frame_slot, newest->width, newest->height, std::move(newest->pixels));
    }

    SessionStart& start_;
    link::RelayLink& link_;
    protocol::Session& session_;
    std::unique_ptr<codec::H264Decoder> decoder_;
    protocol::FrameAssembler assembler_;
    std::vector<Bytes> pending_frames_;
    std::uint32_t received_bytes_ = 0;
    std::uint32_t decoded_pictures_ = 0;
    Clock::time_point last_statistics_;
};

}  // namespace

asio::awaitable<void> relay_receive_task(link::RelayReader reader,
                                         std::shared_ptr<BoundedQueue<Bytes>> queue) {
    for (;;) {
        auto payload = co_await link::recv_data(reader);
        if (!payload) {
            break;
        }
        bool queued = co_await queue->push(std::move(*payload));
        if (!queued) {
            break;
        }
    }
    queue->close();
}

asio::awaitable<void> udp_receive_task(StopFlagHandle stop,
                                       std::shared_ptr<asio::ip::udp::socket> socket,
                                       asio::ip::udp::endpoint relay,
                                       std::shared_ptr<BoundedQueue<Bytes>> queue) {
    std::array<std::uint8_t, kMaxDatagram> buffer;
    asio::ip::udp::endpoint sender;
    while (!stop->is_raised()) {
        auto [error, size] = co_await socket->async_receive_from(asio::buffer(buffer), sender,
                                                                 as_tuple(asio::use_awaitable));
        if (error) {
            break;
        }
        // Datagrams from anywhere but the relay are not part of this session.
        if (sender != relay) {
            continue;
        }
        Bytes datagram(buffer.begin(), buffer.begin() + size);
        bool queued = co_await queue->push(std::move(datagram));
        if (!queued) {
            break;
        }
    }
    queue->close();
}

asio::awaitable<void> run_accepted_session(SessionStart& start, link::RelayLink& link,
                                           protocol::Session& session,
                                           const PumpSettings& settings) {
    auto executor = co_await asio::this_coro::executor;
    Wakeup wakeup(executor);

    auto datagrams =
        std::make_shared<BoundedQueue<Bytes>>(executor, kDatagramQueueCapacity, wakeup);
    QueueReceiver<Bytes> datagram_receiver(datagrams);
    asio::co_spawn(executor,
                   udp_receive_task(start.stop, link.udp_socket, link.relay_udp_address, datagrams),
                   asio::detached);

    auto relay = std::make_shared<BoundedQueue<Bytes>>(executor, kRelayQueueCapacity, wakeup);
    QueueReceiver<Bytes> relay_receiver(relay);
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

    auto decoder = settings.make_decoder();
    if (!decoder) {
        set_status(*start.status, "No H.264 decoder");
        co_return;
    }

    auto notification = start.input.notify_on(executor, [&wakeup] { wakeup.notify(); });
    PumpEvents events(wakeup, start.input, *relay, *datagrams, settings.tick_period);
    RunningSession running(start, link, session, std::move(*decoder));
    auto ending = co_await running.run(events);
    switch (ending) {
        case Ending::Disconnected:
            set_status(*start.status, "Disconnected");
            break;
        case Ending::ConnectionLost:
            set_status(*start.status, "Connection lost");
            break;
        case Ending::Quiet:
            break;
    }
}

}  // namespace kestrum::viewer
