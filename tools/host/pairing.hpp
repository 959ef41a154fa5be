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
    std::chrono::milliseconds silence_limit{10'000};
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
