#pragma once

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/event_log.hpp"
#include "common/rate_limiter.hpp"
#include "relay/admission.hpp"
#include "relay/config.hpp"
#include "relay/connection.hpp"
#include "relay/host_directory.hpp"
#include "relay/media_forwarder.hpp"

namespace kestrum::tools::relay {

// A viewer joined to a host. Both connections point at it until it ends.
struct Pairing {
    protocol::PairingToken token;
    std::uint64_t host_id;
    std::shared_ptr<Connection> host;
    std::shared_ptr<Connection> viewer;
    bool ended = false;
};

enum class PairingEnd { ViewerClosed, ViewerRejected, HostEnded, HostClosed, HostReplaced };

// A snapshot of the server's counters; safe to take from any thread.
struct RelayStats {
    std::size_t open_connections;
    std::size_t peak_queued_bytes;  // the most bytes ever queued towards one client
    std::size_t live_hosts;
    std::size_t pairings;
    std::uint64_t viewer_registrations;
    std::uint64_t datagrams_forwarded;
    std::uint64_t datagrams_dropped;
    std::uint64_t shed_connections;  // closed to make room for a fairer share
};

// The relay: accepts hosts and viewers on one TCP port, joins them, and forwards their
// stream data and the hosts' media datagrams. Everything runs on the one io_context given;
// only stats() and stop() may be called from other threads.
class RelayServer {
  public:
    // Opens the registrations, sets up TLS and binds both sockets.
    static std::expected<std::unique_ptr<RelayServer>, std::string> create(asio::io_context& io,
                                                                           RelayConfig config);
    ~RelayServer();

    void start();
    // Closes the sockets and every connection; io.run() returns once they have wound down.
    void stop();

    asio::ip::tcp::endpoint tcp_endpoint() const;
    asio::ip::udp::endpoint udp_endpoint() const;
    RelayStats stats() const;

  private:
    RelayServer(asio::io_context& io, RelayConfig config, std::unique_ptr<HostDirectory> directory,
                asio::ip::tcp::acceptor acceptor, asio::ip::udp::socket udp,
                std::shared_ptr<asio::ssl::context> tls);

    asio::awaitable<void> accept_loop();
    asio::awaitable<void> expiry_loop();
    void admit(asio::ip::tcp::socket socket);
    asio::awaitable<void> serve(std::shared_ptr<Connection> connection);
    asio::awaitable<void> serve_host(std::shared_ptr<Connection> host);
    asio::awaitable<void> run_host(std::shared_ptr<Connection> host);
    asio::awaitable<void> serve_viewer(std::shared_ptr<Connection> viewer);
    asio::awaitable<void> run_viewer(std::shared_ptr<Connection> viewer);

    // Identifies a host by its challenge answer: its host ID, or nothing once it was refused.
    asio::awaitable<std::optional<std::uint64_t>> authenticate_host(
        const std::shared_ptr<Connection>& host);
    asio::awaitable<std::optional<std::uint64_t>> register_host(
        const std::shared_ptr<Connection>& host, const protocol::HostRegister& request,
        const std::array<std::uint8_t, 32>& challenge);
    void go_online(const std::shared_ptr<Connection>& host, std::uint64_t host_id);
    void pair(const std::shared_ptr<Connection>& host, const std::shared_ptr<Connection>& viewer);
    // Takes its own reference: the connections' references are dropped on the way.
    void end_pairing(std::shared_ptr<Pairing> pairing, PairingEnd why);
    // Sends `frame` from `from` on to `to`, waiting for `to` unless `from` has a control
    // message waiting behind it.
    asio::awaitable<void> relay_data(Connection& from, const std::shared_ptr<Connection>& to,
                                     const protocol::HostRelayMessage& message);

    asio::awaitable<void> refuse(std::shared_ptr<Connection> connection,
                                 protocol::RefuseReason reason, std::string detail);
    // After a read that produced no message: a malformed stream is refused, a closed one
    // just ends.
    asio::awaitable<void> read_failed(std::shared_ptr<Connection> connection, ReadEnd end);

    void do_stop();
    void log(const std::string& line) { log_.write(line); }
    void log_from(const Connection& connection, std::string_view event, const std::string& line) {
        log_.write_from(connection.socket_address().to_string(), event, line);
    }

    asio::io_context& io_;
    RelayConfig config_;
    common::EventLogger log_;
    std::unique_ptr<HostDirectory> directory_;
    asio::ip::tcp::acceptor acceptor_;
    std::shared_ptr<asio::ssl::context> tls_;
    MediaCounters media_counters_;
    MediaForwarder media_;
    ConnectionGauges gauges_;
    Admission admission_;
    common::RateLimiter<asio::ip::address> connect_limiter_;
    common::RateLimiter<asio::ip::address> register_limiter_;
    common::RateLimiter<asio::ip::address> new_id_budget_;
    asio::steady_timer expiry_timer_;

    std::uint64_t next_serial_ = 0;
    std::size_t lingering_ = 0;
    std::map<std::uint64_t, std::weak_ptr<Connection>> connections_;
    std::map<std::uint64_t, std::shared_ptr<Connection>> online_hosts_;
    std::atomic<std::size_t> live_hosts_{0};
    std::atomic<std::size_t> pairings_{0};
    std::atomic<std::uint64_t> shed_{0};
    bool stopped_ = false;
};

}  // namespace kestrum::tools::relay
