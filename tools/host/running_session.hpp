#pragma once

// What the tasks of a running session share: how it ends, the queue of its control messages
// and the sender of its media datagrams.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/ip/udp.hpp>

#include "event_log.hpp"
#include "link/use_result.hpp"
#include "options.hpp"
#include "protocol/relay.hpp"
#include "protocol/session.hpp"
#include "rate_control.hpp"
#include "recovery.hpp"

namespace kestrum::tools {

enum class SessionEnd { ViewerLeft, ViewerBye, ViewerSilent, RelayLost, SourceFailed, Stopping };

// Control messages of the running session go out through one queue, drained by one task, so
// that they are sealed and written in the order they were produced, and so that no write to
// the relay is ever abandoned half way when the session's other tasks are called off. An empty
// entry ends the queue.
using ControlOutbox =
    asio::experimental::channel<void(std::error_code, std::optional<protocol::ControlMessage>)>;

struct SessionState {
    SessionState(const asio::any_io_executor& executor, const HostOptions& options)
        : outbox(executor, 64),
          recovery(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
              std::chrono::duration<double>(1.0 / options.fps))),
          fec(options.fec),
          rate(options.bitrate),
          adaptive_bitrate(!options.fixed_bitrate) {}

    ControlOutbox outbox;
    bool relay_ok = true;
    bool key_frame_requested = false;
    std::uint32_t pings = 0;
    RecoveryPolicy recovery;
    FecPolicy fec;
    // The encoder's bitrate, from the viewer's receive reports unless it is fixed.
    RateController rate;
    bool adaptive_bitrate;
    std::uint64_t parity_sent = 0;
    // Ticks at which no picture was taken because the stream had sent its bitrate's worth.
    std::uint64_t ticks_held_back = 0;
    // Encoded bytes and frames, key frames and the others apart.
    std::array<std::uint64_t, 2> frame_bytes{};
    std::array<std::uint64_t, 2> frames{};
};

// Sends media datagrams to the relay. A datagram goes straight into the socket when it has
// room, which is nearly always, so that a frame's datagrams leave back to back rather than one
// turn of the event loop apart; only a full socket buffer is waited for.
class MediaSender {
  public:
    MediaSender(asio::ip::udp::socket& socket, const asio::ip::udp::endpoint& relay_udp,
                const protocol::PairingToken& token)
        : socket_(socket), relay_udp_(relay_udp), token_(token) {
        std::error_code ignored;  // without it every send waits its turn, which works too
        socket_.non_blocking(true, ignored);
    }

    asio::awaitable<void> send(const protocol::Bytes& record) {
        auto datagram = protocol::encode_udp_datagram(token_, record);
        if (!datagram) {
            co_return;
        }
        std::error_code error;
        if (socket_.non_blocking()) {
            socket_.send_to(asio::buffer(*datagram), relay_udp_, 0, error);
        }
        if (!socket_.non_blocking() || error == asio::error::would_block ||
            error == asio::error::try_again) {
            auto [waited, sent] = co_await socket_.async_send_to(asio::buffer(*datagram),
                                                                 relay_udp_, link::use_result);
            error = waited;
        }
        if (error && error != asio::error::operation_aborted && !warned_) {
            log_event("cannot send media datagrams: " + error.message());
            warned_ = true;
        }
    }

  private:
    asio::ip::udp::socket& socket_;
    asio::ip::udp::endpoint relay_udp_;
    protocol::PairingToken token_;
    bool warned_ = false;
};

}  // namespace kestrum::tools
