#pragma once

// The host's end of a session for tests, played through the fake relay: it answers the
// viewer's hello with the protocol's own host half and opens what the viewer sends after it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/session.hpp"
#include "support/fake_relay.hpp"

namespace kestrum::testing {

struct ScriptedHost {
    ScriptedHost(std::string host_password, std::uint64_t id)
        : password(std::move(host_password)), host_id(id) {}

    std::string password;
    std::uint64_t host_id = 0;
    protocol::Identity identity = protocol::Identity::generate();

    // Filled in while the session runs.
    std::optional<protocol::Session> session;
    std::vector<protocol::Bytes> viewer_hellos;
    // Each Data the viewer sent after its hello, opened on the host's control channel; a record
    // that does not open is kept as its error.
    std::vector<std::expected<protocol::ControlMessage, protocol::SessionError>> opened;

    // Reads the viewer's hello and answers it with a HostHello.
    Play answer_hello();
    // Sends this instead of a HostHello (a Refused, a non-Data message, a corrupt Data).
    Play answer_hello_with(std::vector<protocol::RelayMessage> answer);
    // Reads `count` further Data messages and opens them.
    Play open_records(std::size_t count);
};

}  // namespace kestrum::testing
