// The session pump: drives one connection from CONNECT to its end on the session thread, and is
// the only place that decides what the user is told about it.
#pragma once

#include <asio.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "codec/h264.hpp"
#include "desk/viewer_session.hpp"
#include "link/relay_link.hpp"
#include "viewer/session_events.hpp"
#include "viewer/shared.hpp"

namespace kestrum::viewer {

inline constexpr std::string_view kAcceptedText = desk::kAcceptedText;
// The host's key is not the one pinned for its ID.
inline constexpr std::string_view kHostKeyChangedText = "This host key changed";

using DecoderFactory =
    std::function<std::expected<std::unique_ptr<codec::H264Decoder>, std::string>()>;

// The whole connecting phase, from the relay connect to the host's answer, ends after this
// long with "Relay connection failed": a link that dies without a reset after the TCP connect,
// or a relay or host that stops answering, would otherwise leave the form waiting for ever. A
// live relay and host take well under a second. The TCP connect and the TLS handshake keep
// their own limits, each no longer than this.
inline constexpr std::chrono::milliseconds kConnectLimit = std::chrono::seconds(30);

// The status once a raised stop flag ended the connecting phase (Esc, or the window closed,
// before the host accepted).
inline constexpr std::string_view kCancelledText = "Cancelled";
// How often the connecting phase looks at the stop flag.
inline constexpr std::chrono::milliseconds kStopPoll{50};

// What a session is given beyond its SessionStart: the relay settings its program read, and
// what tests change; the other defaults are the viewer's.
struct PumpSettings {
    link::RelaySettings relay;
    // Called on the session's decoding thread, which the decoder then belongs to.
    DecoderFactory make_decoder = &codec::H264Decoder::create;
    // The one thread every session of a window decodes on, each with a decoder of its own; a
    // thread for each session when null. Media Foundation under Wine keeps memory for every
    // thread that made a decoder, tens of MB a session at 1080p; on one thread it stays flat.
    std::shared_ptr<asio::thread_pool> decoding_thread;
    link::TimeLimits limits;
    std::chrono::milliseconds connect_limit = kConnectLimit;
    Clock::duration tick_period = desk::kTickPeriod;
};

// Runs one connection to its end; every outcome is reported through the status text and the
// frame slot, and the status is marked ended once it is over.
asio::awaitable<void> run_session(SessionStart start, PumpSettings settings);

// The session thread's body: a single-threaded runtime running run_session. When the pump
// returns, the runtime is dropped, which ends its receiving tasks.
void run_session_thread(SessionStart start, PumpSettings settings);

// The text shown for a transport failure.
std::string_view relay_error_text(const link::LinkError& error);

// Repeats recv_data and queues each payload, waiting while the queue is full; ends at the first
// failure (unreported; the queue's end follows its last payload) or when the pump stops
// listening.
asio::awaitable<void> relay_receive_task(link::RelayReader reader,
                                         std::shared_ptr<ByteQueue> queue);

// Reads datagrams of at most 1500 bytes and queues them in buffers taken from `buffers`, each
// with the monotonic milliseconds of its read (one reading for each batch read), waiting
// while the queue is full; ends before a read once the stop flag is raised, on a read error, or
// when the pump stops listening. Only datagrams from the relay's UDP address are taken.
asio::awaitable<void> udp_receive_task(StopFlagHandle stop,
                                       std::shared_ptr<asio::ip::udp::socket> socket,
                                       asio::ip::udp::endpoint relay,
                                       std::shared_ptr<DatagramQueue> queue,
                                       std::shared_ptr<DatagramBuffers> buffers);

}  // namespace kestrum::viewer
