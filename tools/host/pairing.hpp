#pragma once

// One viewer, from the relay's Paired to the end of the pairing: the host's half of the
// handshake, the answer to the viewer's Request, and the running session.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "guess_delays.hpp"
#include "input_log.hpp"
#include "options.hpp"
#include "protocol/identity.hpp"
#include "relay_client.hpp"
#include "stop_signal.hpp"
#include "video_source.hpp"

namespace kestrum::tools {

// How long a running session waits for a word from the viewer. After an outage the viewer's
// pings wait for TCP's next retransmission, which backs off (from a 200 ms timeout: 0.2, 0.6,
// 1.4, 3, 6.2 and 12.6 s after the first lost segment). With 10 s an outage of 6.5 s ended the
// session although the pictures were flowing again; 20 s lets the one at 12.6 s through.
inline constexpr std::chrono::milliseconds kViewerSilenceLimit{20'000};

struct HostContext {
    const HostOptions& options;
    const protocol::Identity& identity;
    const std::string& password;
    // Failed password proofs by viewer source address.
    GuessDelays& guesses;
    InputLog* input_log = nullptr;
    StopSignal& stop;
    std::function<std::unique_ptr<VideoSource>()> make_source;
    // How long a paired viewer may take for its hello and its Request.
    std::chrono::milliseconds answer_limit{10'000};
    // A running session ends when the viewer sends no control record that opens (it pings
    // every second) for this long.
    std::chrono::milliseconds silence_limit{kViewerSilenceLimit};
    // How long a refused viewer has to read the answer and leave before the host drops it.
    std::chrono::milliseconds leave_limit{2'000};
};

enum class PairingEnd {
    Idle,       // the pairing is over; the relay connection serves the next viewer
    RelayLost,  // the relay connection failed or broke the protocol
    Stopped,    // the host is stopping; Bye has been sent
};

asio::awaitable<PairingEnd> serve_viewer(HostRelayConnection& relay,
                                         const protocol::PairingToken& token, HostContext& context);

}  // namespace kestrum::tools
