#pragma once

#include <asio.hpp>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "common/event_log.hpp"
#include "protocol/relay.hpp"

namespace kestrum::tools::relay {

struct MediaCounters {
    std::atomic<std::uint64_t> viewer_registrations{0};
    std::atomic<std::uint64_t> forwarded{0};
    std::atomic<std::uint64_t> dropped{0};
};

// Tokens are random, so any eight of their bytes make a good hash.
struct TokenHash {
    std::size_t operator()(const protocol::PairingToken& token) const {
        std::uint64_t value;
        std::memcpy(&value, token.data(), sizeof value);
        return static_cast<std::size_t>(value);
    }
};

// The UDP side of the relay. Each live pairing owns one route keyed by its token. The
// viewer's token-only datagram fixes where the pairing's media goes (the first one wins);
// every later datagram carrying the token and a payload is sent on to that address without
// its token. Nothing ever travels from the viewer to the host, and anything that does not
// fit a live route is dropped without an answer, at the cost of one hash lookup.
class MediaForwarder {
  public:
    MediaForwarder(asio::ip::udp::socket socket, common::EventLogger& log, MediaCounters& counters);

    void add_route(const protocol::PairingToken& token, std::uint64_t host_id);
    void remove_route(const protocol::PairingToken& token);

    asio::awaitable<void> run();
    void stop();

    asio::ip::udp::endpoint local_endpoint() const;

  private:
    struct Route {
        std::uint64_t host_id;
        std::optional<asio::ip::udp::endpoint> viewer;
    };

    void handle(protocol::ByteView datagram, const asio::ip::udp::endpoint& sender);
    // Takes the datagrams waiting, in batches; false once the socket has failed.
    bool receive_waiting();

    asio::ip::udp::socket socket_;
    common::EventLogger& log_;
    MediaCounters& counters_;
    std::unordered_map<protocol::PairingToken, Route, TokenHash> routes_;
};

}  // namespace kestrum::tools::relay
