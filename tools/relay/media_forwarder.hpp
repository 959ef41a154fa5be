#pragma once

#include <asio.hpp>
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>

#include "protocol/relay.hpp"
#include "relay/event_log.hpp"

namespace kestrum::tools::relay {

struct MediaCounters {
    std::atomic<std::uint64_t> viewer_registrations{0};
    std::atomic<std::uint64_t> forwarded{0};
    std::atomic<std::uint64_t> dropped{0};
};

// The UDP side of the relay. Each live pairing owns one route keyed by its token. The
// viewer's token-only datagram fixes where the pairing's media goes (the first one wins);
// every later datagram carrying the token and a payload is sent on to that address without
// its token. Nothing ever travels from the viewer to the host, and anything that does not
// fit a live route is dropped without an answer.
class MediaForwarder {
  public:
    MediaForwarder(asio::ip::udp::socket socket, const EventLog& log, MediaCounters& counters);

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

    asio::ip::udp::socket socket_;
    const EventLog& log_;
    MediaCounters& counters_;
    std::map<protocol::PairingToken, Route> routes_;
};

}  // namespace kestrum::tools::relay
