#pragma once

#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "protocol/handshake.hpp"

namespace kestrum::testing {

// Both ends of one session, the viewer's and the host's, made by a handshake in memory.
struct SessionPair {
    protocol::Session viewer;
    protocol::Session host;
};

inline SessionPair handshake_in_memory(std::string_view password, std::uint64_t host_id) {
    const auto viewer = protocol::Identity::generate();
    const auto host = protocol::Identity::generate();
    auto started = protocol::start_handshake(password, host_id, viewer, std::nullopt);
    auto responded = protocol::respond_handshake(password, host_id, host, started->viewer_hello);
    auto finished = protocol::finish_handshake(std::move(started->pending), responded->host_hello);
    if (!finished) {
        throw std::runtime_error("handshake failed");
    }
    return {std::move(*finished), std::move(responded->session)};
}

}  // namespace kestrum::testing
