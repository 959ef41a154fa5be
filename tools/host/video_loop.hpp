#pragma once

// The video half of a running session: pictures captured at the frame rate, encoded on the
// encoder's thread, cut into fragments (with parity where the policy asks) and sent.

#include <asio/awaitable.hpp>

#include "pairing.hpp"
#include "protocol/session.hpp"
#include "running_session.hpp"
#include "video_source.hpp"

namespace kestrum::tools {

asio::awaitable<SessionEnd> video_loop(protocol::Session& session, SessionState& state,
                                       VideoSource& source, MediaSender& media,
                                       HostContext& context);

}  // namespace kestrum::tools
