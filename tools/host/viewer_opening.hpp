#pragma once

// What the host makes of a paired viewer's first two payloads: its hello, answered with the
// host's half of the handshake, and its first control record, which must be a Request under
// the keys that only the right password gives.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "protocol/handshake.hpp"
#include "protocol/identity.hpp"
#include "protocol/session.hpp"

namespace kestrum::tools {

class ViewerOpening {
  public:
    enum class Verdict {
        Request,        // the password was right and the viewer asks for the session
        WrongPassword,  // the record does not open: the viewer's keys are not the host's
        NotARequest,    // it opens, but is something else
    };

    ViewerOpening(const std::string& password, std::uint64_t host_id,
                  const protocol::Identity& identity)
        : password_(password), host_id_(host_id), identity_(identity) {}

    // The host's hello to send back, or why the viewer's hello was refused.
    std::expected<protocol::Bytes, protocol::SessionError> on_hello(protocol::ByteView payload);
    // After a hello that was answered.
    Verdict on_request(protocol::ByteView payload);

    // The session keys, once the hello was answered.
    protocol::Session& session() { return *session_; }

  private:
    const std::string& password_;
    std::uint64_t host_id_;
    const protocol::Identity& identity_;
    std::optional<protocol::Session> session_;
};

}  // namespace kestrum::tools
