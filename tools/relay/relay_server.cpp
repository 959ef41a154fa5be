/*
 * Sets the relay up and looks after each connection from accept to end. Setting up opens the
 * registrations, the TLS files and both sockets before a server object exists, so a bad setting
 * comes back as an error text. Starting spawns the accept, media and expiry loops; each accepted
 * socket passes admit and gets its own serve coroutine, which chooses the host or viewer path by
 * the first message. The maps and counters are shared by these coroutines without a lock, so a
 * single thread must run the io_context.
 */
#include "relay/relay_server.hpp"

#include "link/use_result.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>

#include "link/tls.hpp"
#include "relay/log_labels.hpp"

namespace kestrum::tools::relay {

using link::use_result;

namespace {

using protocol::Bytes;
using protocol::RefuseReason;

template <typename T>
std::string text_of(const T& value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

std::expected<std::shared_ptr<asio::ssl::context>, std::string> make_tls_context(
    const TlsFiles& files) {
    // An empty result means that the file could not be opened, which the callers report separately
    // from content that is no use.
    auto read = [](const std::filesystem::path& path) -> std::optional<protocol::Bytes> {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            return std::nullopt;
        }
        return protocol::Bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    };
    auto chain = read(files.certificate_chain);
    if (!chain) {
        return std::unexpected("cannot use certificate " + files.certificate_chain.string() +
                               ": cannot read it");
    }
    auto key = read(files.private_key);
    if (!key) {
        return std::unexpected("cannot use private key " + files.private_key.string() +
                               ": cannot read it");
    }
    auto context = link::make_tls_server_context(*chain, *key);
    // The chain and the key are checked together, so this one message has to name both files and
    // both possible causes.
    if (!context) {
        return std::unexpected("cannot use certificate " + files.certificate_chain.string() +
                               " with private key " + files.private_key.string() +
                               ": not PEM, or the private key does not match the certificate");
    }
    return *context;
}

void keep_alive(asio::ip::tcp::socket& socket) {
    std::error_code ignored;
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    const int fd = socket.native_handle();
    // A silent peer is probed after 30 s and then every 10 s. After three unanswered probes the
    // connection is given up, about 30 + 3 x 10 = 60 s after the last traffic.
    const int idle = 30, interval = 10, count = 3;
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

}  // namespace

std::expected<std::unique_ptr<RelayServer>, std::string> RelayServer::create(asio::io_context& io,
                                                                             RelayConfig config) {
    // Set-up calls can also throw, for example when memory or a descriptor is missing. The catch
    // turns that into the same kind of error as the returns below.
    try {
        auto directory = open_host_directory(config.data_dir);
        if (!directory) {
            return std::unexpected(directory.error());
        }

        std::shared_ptr<asio::ssl::context> tls;
        if (config.tls) {
            auto made = make_tls_context(*config.tls);
            if (!made) {
                return std::unexpected(made.error());
            }
            tls = std::move(*made);
        }

        // Each step runs just when the one before it succeeded, so the variable still holds the
        // first failure when it is reported.
        std::error_code error;
        asio::ip::tcp::acceptor acceptor(io);
        acceptor.open(config.listen.protocol(), error);
        if (!error) {
            // Lets a restarted relay bind its port while connections of the previous run are still
            // in TIME_WAIT.
            acceptor.set_option(asio::socket_base::reuse_address(true), error);
        }
        if (!error) {
            acceptor.bind(config.listen, error);
        }
        if (!error) {
            // From here the kernel queues incoming connections, and they wait there until start
            // has spawned the accept loop.
            acceptor.listen(asio::socket_base::max_listen_connections, error);
        }
        if (error) {
            return std::unexpected("cannot listen on " + text_of(config.listen) + ": " +
                                   error.message());
        }

        asio::ip::udp::socket udp(io);
        udp.open(config.udp.protocol(), error);
        if (!error) {
            udp.bind(config.udp, error);
        }
        if (error) {
            return std::unexpected("cannot bind UDP " + text_of(config.udp) + ": " +
                                   error.message());
        }

        return std::unique_ptr<RelayServer>(
            new RelayServer(io, std::move(config), std::move(*directory), std::move(acceptor),
                            std::move(udp), std::move(tls)));
    } catch (const std::exception& failure) {
        return std::unexpected(std::string("relay set-up failed: ") + failure.what());
    }
}

// The parameter is moved from first, so the other members read config_ instead. Members are
// initialised in the order of their declaration, which means config_ and log_ must be declared
// ahead of those that use them. The two rate limiters take the same numbers but count separately.
RelayServer::RelayServer(asio::io_context& io, RelayConfig config,
                         std::unique_ptr<HostDirectory> directory, asio::ip::tcp::acceptor acceptor,
                         asio::ip::udp::socket udp, std::shared_ptr<asio::ssl::context> tls)
    : io_(io),
      config_(std::move(config)),
      log_(config_.log),
      directory_(std::move(directory)),
      acceptor_(std::move(acceptor)),
      tls_(std::move(tls)),
      media_(std::move(udp), log_, media_counters_),
      admission_(AdmissionLimits{.max_connections = config_.max_connections,
                                 .pending_per_address = config_.pending_per_address,
                                 .pending_per_network = config_.pending_per_network,
                                 .hosts_per_address = config_.hosts_per_address}),
      connect_limiter_(config_.connect_limit, config_.connect_window),
      register_limiter_(config_.connect_limit, config_.connect_window),
      new_id_budget_(config_.registrations_per_day, std::chrono::hours(24)),
      expiry_timer_(io) {}

RelayServer::~RelayServer() = default;

asio::ip::tcp::endpoint RelayServer::tcp_endpoint() const {
    std::error_code ignored;
    return acceptor_.local_endpoint(ignored);
}

asio::ip::udp::endpoint RelayServer::udp_endpoint() const {
    return media_.local_endpoint();
}

// Each value is loaded on its own, so the figures may come from slightly different moments.
RelayStats RelayServer::stats() const {
    return RelayStats{
        .open_connections = gauges_.open_connections.load(),
        .peak_queued_bytes = gauges_.peak_queued_bytes.load(),
        .live_hosts = live_hosts_.load(),
        .pairings = pairings_.load(),
        .viewer_registrations = media_counters_.viewer_registrations.load(),
        .datagrams_forwarded = media_counters_.forwarded.load(),
        .datagrams_dropped = media_counters_.dropped.load(),
        .shed_connections = shed_.load(),
    };
}

void RelayServer::start() {
    // A failed count does not prevent the start; the line then shows "?" for the number of hosts.
    auto hosts = directory_->size();
    log("listening tcp=" + text_of(tcp_endpoint()) + (tls_ ? " (tls)" : "") + " udp=" +
        text_of(udp_endpoint()) + " hosts=" + (hosts ? std::to_string(*hosts) : std::string("?")));
    // Receives an exception that escapes one of the three loops. That loop is over, while the
    // others go on.
    auto report = [this](std::exception_ptr failure) {
        if (failure) {
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                log(std::string("internal error: ") + e.what());
            }
        }
    };
    asio::co_spawn(io_, accept_loop(), report);
    asio::co_spawn(io_, media_.run(), report);
    asio::co_spawn(io_, expiry_loop(), report);
}

void RelayServer::stop() {
    // Posting makes this callable from another thread. The work then runs between the steps of the
    // coroutines, never in the middle of one.
    asio::post(io_, [this] { do_stop(); });
}

void RelayServer::do_stop() {
    if (stopped_) {
        return;
    }
    stopped_ = true;
    std::error_code ignored;
    acceptor_.close(ignored);
    media_.stop();
    expiry_timer_.cancel();
    // The map holds weak pointers, and an expired one belongs to a connection that is already
    // gone. The entries stay in place here; each connection's serve erases its own as it ends.
    for (auto& [serial, weak] : connections_) {
        if (auto connection = weak.lock()) {
            connection->abort();
        }
    }
    log("stopped");
}

// Once at start and then every hour: hosts online now count as seen, the others expire once
// unseen for the configured time.
asio::awaitable<void> RelayServer::expiry_loop() {
    while (!stopped_) {
        const auto now = HostDirectory::Clock::now();
        // This has to precede the expiry below. A host that has stayed connected for longer than
        // the limit may have an old stored time and would otherwise be removed while online.
        for (const auto& [host_id, connection] : online_hosts_) {
            (void)directory_->seen(host_id, now);
        }
        auto expired = directory_->expire(now - config_.expire_after);
        if (!expired) {
            log("registry: " + expired.error());
        } else if (*expired > 0) {
            // The setting is counted in hours, so 720 is reported as 30 days, and 36 is rounded
            // down to 1.
            log("expired " + std::to_string(*expired) + " hosts not seen for " +
                std::to_string(config_.expire_after.count() / 24) + " days");
        }
        expiry_timer_.expires_after(std::chrono::hours(1));
        // The wait also ends when do_stop cancels the timer. The result is ignored because the
        // loop condition then sees stopped_.
        co_await expiry_timer_.async_wait(use_result);
    }
}

asio::awaitable<void> RelayServer::accept_loop() {
    asio::steady_timer pause(io_);
    while (acceptor_.is_open()) {
        auto [error, socket] = co_await acceptor_.async_accept(use_result);
        if (error) {
            // Tells the acceptor closed by do_stop from a passing failure. Just the first ends the
            // loop.
            if (!acceptor_.is_open()) {
                break;
            }
            // Out of descriptors, for instance: wait a little instead of spinning.
            log("accept failed: " + error.message());
            pause.expires_after(std::chrono::milliseconds(100));
            co_await pause.async_wait(use_result);
            continue;
        }
        admit(std::move(socket));
    }
}

void RelayServer::admit(asio::ip::tcp::socket socket) {
    std::error_code ignored;
    // A peer may already have gone, in which case the lookup fails and a default endpoint is used
    // for admission and the log.
    const auto peer = socket.remote_endpoint(ignored);
    const std::uint64_t serial = ++next_serial_;
    // The decision may name an older connection to give up for this one, so an admitted socket can
    // cost another its place.
    auto decision = admission_.admit(serial, peer.address());
    if (decision.shed) {
        ++shed_;
        // The connection may have ended by itself already, and then there is nothing left to
        // abort.
        if (auto victim = connections_[*decision.shed].lock()) {
            log_from(*victim, "shed",
                     "shed " + conn_label(*victim) + " peer=" + victim->peer() +
                         " (room for a connection from a smaller share)");
            victim->abort();
        }
        // The connection's own serve erases the same serial again when it ends. That is harmless,
        // as serials count upwards and are not handed out twice.
        connections_.erase(*decision.shed);
    }
    // Turned away before a Connection or a TLS handshake exists, so the peer sees a plain close
    // without a Refused message.
    if (!decision.admitted) {
        log_.write_from(peer.address().to_string(), "refuse",
                        "refuse peer=" + text_of(peer) + " " + decision.reason);
        socket.close(ignored);
        return;
    }
    // Small frames go out at once instead of being held back to be merged with later ones.
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    keep_alive(socket);
    auto connection = std::make_shared<Connection>(std::move(socket), tls_, serial, log_, gauges_,
                                                   config_.write_timeout);
    // This entry is weak and serves lookups by serial. The serve coroutine is what keeps the
    // connection alive.
    connections_[serial] = connection;
    asio::co_spawn(io_, serve(connection), asio::detached);
}

asio::awaitable<void> RelayServer::serve(std::shared_ptr<Connection> connection) {
    log_from(*connection, "connect",
             "connect " + conn_label(*connection) + " peer=" + connection->peer());
    // One limit for everything before a viewer's Connect or a host's Hello, however slowly
    // it trickles in.
    connection->arm_deadline(config_.hello_timeout, "Hello");

    // No Refused is sent after a failed start, since without a finished handshake there is no
    // channel to carry it.
    if (auto error = co_await connection->start()) {
        log_from(*connection, "tls-fail",
                 "tls-fail " + conn_label(*connection) + " " + error.message());
        connection->abort();
    } else if (auto first = co_await connection->next_message(); !first) {
        co_await read_failed(connection, first.error());
    } else if (auto* hello = std::get_if<protocol::Hello>(&*first)) {
        if (hello->role == protocol::Role::Host) {
            co_await serve_host(connection);
        } else {
            co_await serve_viewer(connection);
        }
    } else if (auto* host_hello = std::get_if<protocol::HostHello>(&*first)) {
        connection->speaks_host_extensions = true;
        // The lower of the two versions is used. A host at 5 with a relay at 2 is treated as 2, so
        // neither side is sent anything newer than it knows.
        connection->host_version = std::min(host_hello->version, protocol::kHostProtocolVersion);
        // A version 1 host expects the challenge straight away; later ones learn what this
        // relay takes from its own HostHello.
        if (host_hello->version >= protocol::kHostRefusalsVersion) {
            // Must be queued before serve_host, which begins by sending the challenge.
            connection->send(protocol::HostHello{connection->host_version});
        }
        co_await serve_host(connection);
    } else {
        co_await refuse(connection, RefuseReason::Rejected,
                        "expected Hello, got " + std::string(kind_name(*first)));
    }

    // Each path above ends here, refused or not, so the socket, the admission and the map entry
    // are given up in one place.
    connection->abort();
    // A refused connection has already released its serial, so release must accept one that it no
    // longer holds.
    admission_.release(connection->serial());
    connections_.erase(connection->serial());
    log_from(*connection, "end", "end " + conn_label(*connection));
}

asio::awaitable<void> RelayServer::read_failed(std::shared_ptr<Connection> connection,
                                               ReadEnd end) {
    // A malformed frame leaves a peer that can still be told the reason. For other endings nothing
    // is sent, and serve aborts the connection.
    if (end == ReadEnd::Malformed) {
        co_await refuse(connection, RefuseReason::Rejected, "malformed frame");
    }
}

asio::awaitable<void> RelayServer::refuse(std::shared_ptr<Connection> connection,
                                          RefuseReason reason, std::string detail) {
    log_from(*connection, "refuse",
             "refuse " + conn_label(*connection) + " peer=" + connection->peer() + " reason=" +
                 std::string(reason_name(reason)) + (detail.empty() ? "" : " (" + detail + ")"));
    // The slot is free at once; the socket lingers only while few others do.
    admission_.release(connection->serial());
    connection->send(protocol::Refused{reason});
    // Refused connections no longer count towards admission, so they need a bound of their own.
    // With a maximum of 1000, up to 1000 refused sockets may linger beside the 1000 admitted ones;
    // a further one is cut at once and may miss its reason.
    if (lingering_ >= config_.max_connections) {
        connection->abort();
        co_return;
    }
    ++lingering_;
    connection->close_after_flush(config_.linger);
    // Returning earlier would let serve abort the connection while the refusal is still queued.
    co_await connection->drain();
    --lingering_;
}

}  // namespace kestrum::tools::relay
