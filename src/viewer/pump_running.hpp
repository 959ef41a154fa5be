#pragma once

#include <asio.hpp>

#include "desk/viewer_session.hpp"
#include "link/relay_link.hpp"
#include "viewer/pump.hpp"
#include "viewer/shared.hpp"

namespace kestrum::viewer {

// The running session, entered once the host has accepted: receiving tasks and the decoder
// around the session core, until the host, the connection or the window ends it. Everything it
// is given stays with the caller, which awaits it.
asio::awaitable<void> run_accepted_session(SessionStart& start, link::RelayLink& link,
                                           desk::ViewerSession& core, const PumpSettings& settings);

}  // namespace kestrum::viewer
