#pragma once

#include <asio.hpp>

#include "link/relay_link.hpp"
#include "protocol/session.hpp"
#include "viewer/pump.hpp"
#include "viewer/shared.hpp"

namespace kestrum::viewer {

// The running session, entered once the host has accepted: receiving tasks, decoding into the
// frame slot, input, pings and statistics, until the host, the connection or the window ends it.
// Everything it is given stays with the caller, which awaits it.
asio::awaitable<void> run_accepted_session(SessionStart& start, link::RelayLink& link,
                                           protocol::Session& session,
                                           const PumpSettings& settings);

}  // namespace kestrum::viewer
