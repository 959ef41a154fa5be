#include "relay/relay_server.hpp"

#include "relay/use_result.hpp"

#include <array>
#include <sstream>
#include <string_view>

#include "protocol/identity.hpp"
#include "protocol/random.hpp"
#include "protocol/relay_proof.hpp"

namespace kestrum::tools::relay {

namespace {

using protocol::Bytes;
using protocol::RefuseReason;
using protocol::RelayMessage;

std::string_view kind_name(const RelayMessage& message) {
    static constexpr std::array<std::string_view, 11> names{
        "Hello",   "HostChallenge", "HostRegister", "HostRegistered", "HostResume", "PairEnd",
        "Connect", "Accepted",      "Paired",       "Refused",        "Data"};
    return message.index() < names.size() ? names[message.index()] : "?";
}

std::string_view reason_name(RefuseReason reason) {
    switch (reason) {
        case RefuseReason::NotRegistered:
            return "NotRegistered";
        case RefuseReason::Offline:
            return "Offline";
        case RefuseReason::Busy:
            return "Busy";
        case RefuseReason::TooManyAttempts:
            return "TooManyAttempts";
        case RefuseReason::ResumeFailed:
            return "ResumeFailed";
        case RefuseReason::Rejected:
            return "Rejected";
    }
    return "?";
}

std::string_view end_name(PairingEnd why) {
    switch (why) {
        case PairingEnd::ViewerClosed:
            return "viewer closed";
        case PairingEnd::ViewerRejected:
            return "viewer rejected";
        case PairingEnd::HostEnded:
            return "host ended it";
        case PairingEnd::HostClosed:
            return "host closed";
        case PairingEnd::HostReplaced:
            return "host replaced";
    }
    return "?";
}

template <typename T>
std::string text_of(const T& value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

std::string conn_label(const Connection& connection) {
    return "conn=" + std::to_string(connection.serial());
}

std::expected<std::unique_ptr<asio::ssl::context>, std::string> make_tls_context(
    const TlsFiles& files) {
    auto tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                     asio::ssl::context::no_tlsv1_1);
    SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
    std::error_code error;
    tls->use_certificate_chain_file(files.certificate_chain.string(), error);
    if (error) {
        return std::unexpected("cannot use certificate " + files.certificate_chain.string() + ": " +
                               error.message());
    }
    tls->use_private_key_file(files.private_key.string(), asio::ssl::context::pem, error);
    if (error) {
        return std::unexpected("cannot use private key " + files.private_key.string() + ": " +
                               error.message());
    }
    if (SSL_CTX_check_private_key(tls->native_handle()) != 1) {
        return std::unexpected(std::string("the private key does not match the certificate"));
    }
    return tls;
}

}  // namespace

std::expected<std::unique_ptr<RelayServer>, std::string> RelayServer::create(asio::io_context& io,
                                                                             RelayConfig config) {
    try {
        auto registry = HostRegistry::open(config.data_dir);
        if (!registry) {
            return std::unexpected(registry.error());
        }

        std::unique_ptr<asio::ssl::context> tls;
        if (config.tls) {
            auto made = make_tls_context(*config.tls);
            if (!made) {
                return std::unexpected(made.error());
            }
            tls = std::move(*made);
        }

        std::error_code error;
        asio::ip::tcp::acceptor acceptor(io);
        acceptor.open(config.listen.protocol(), error);
        if (!error) {
            acceptor.set_option(asio::socket_base::reuse_address(true), error);
        }
        if (!error) {
            acceptor.bind(config.listen, error);
        }
        if (!error) {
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
            new RelayServer(io, std::move(config), std::move(*registry), std::move(acceptor),
                            std::move(udp), std::move(tls)));
    } catch (const std::exception& failure) {
        return std::unexpected(std::string("relay set-up failed: ") + failure.what());
    }
}

RelayServer::RelayServer(asio::io_context& io, RelayConfig config, HostRegistry registry,
                         asio::ip::tcp::acceptor acceptor, asio::ip::udp::socket udp,
                         std::unique_ptr<asio::ssl::context> tls)
    : io_(io),
      config_(std::move(config)),
      log_(config_.log),
      registry_(std::move(registry)),
      acceptor_(std::move(acceptor)),
      tls_(std::move(tls)),
      media_(std::move(udp), log_, media_counters_),
      connect_limiter_(config_.connect_limit, config_.connect_window),
      register_limiter_(config_.connect_limit, config_.connect_window) {}

RelayServer::~RelayServer() = default;

asio::ip::tcp::endpoint RelayServer::tcp_endpoint() const {
    std::error_code ignored;
    return acceptor_.local_endpoint(ignored);
}

asio::ip::udp::endpoint RelayServer::udp_endpoint() const {
    return media_.local_endpoint();
}

RelayStats RelayServer::stats() const {
    return RelayStats{
        .open_connections = gauges_.open_connections.load(),
        .peak_queued_bytes = gauges_.peak_queued_bytes.load(),
        .live_hosts = live_hosts_.load(),
        .pairings = pairings_.load(),
        .viewer_registrations = media_counters_.viewer_registrations.load(),
        .datagrams_forwarded = media_counters_.forwarded.load(),
        .datagrams_dropped = media_counters_.dropped.load(),
    };
}

void RelayServer::start() {
    log("listening tcp=" + text_of(tcp_endpoint()) + (tls_ ? " (tls)" : "") +
        " udp=" + text_of(udp_endpoint()) + " hosts=" + std::to_string(registry_.size()));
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
}

void RelayServer::stop() {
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
    for (auto& [serial, weak] : connections_) {
        if (auto connection = weak.lock()) {
            connection->abort();
        }
    }
    log("stopped");
}

asio::awaitable<void> RelayServer::accept_loop() {
    asio::steady_timer pause(io_);
    while (acceptor_.is_open()) {
        auto [error, socket] = co_await acceptor_.async_accept(use_result);
        if (error) {
            if (!acceptor_.is_open()) {
                break;
            }
            // Out of descriptors, for instance: wait a little instead of spinning.
            log("accept failed: " + error.message());
            pause.expires_after(std::chrono::milliseconds(100));
            co_await pause.async_wait(use_result);
            continue;
        }
        std::error_code ignored;
        auto peer = socket.remote_endpoint(ignored);
        if (gauges_.open_connections.load() >= config_.max_connections) {
            log("refuse peer=" + text_of(peer) + " too many connections");
            socket.close(ignored);
            continue;
        }
        socket.set_option(asio::ip::tcp::no_delay(true), ignored);
        PeerStream stream =
            tls_ ? PeerStream(std::move(socket), *tls_) : PeerStream(std::move(socket));
        auto connection =
            std::make_shared<Connection>(std::move(stream), ++next_serial_, log_, gauges_);
        connections_[connection->serial()] = connection;
        connection->start();
        asio::co_spawn(io_, serve(connection), asio::detached);
    }
}

asio::awaitable<void> RelayServer::serve(std::shared_ptr<Connection> connection) {
    log("connect " + conn_label(*connection) + " peer=" + connection->peer());
    connection->arm_deadline(config_.hello_timeout, "Hello");

    if (auto error = co_await connection->handshake()) {
        log("tls-fail " + conn_label(*connection) + " " + error.message());
        connection->abort();
    } else if (auto first = co_await connection->next_message(); !first) {
        co_await read_failed(connection, first.error());
    } else if (auto* hello = std::get_if<protocol::Hello>(&*first)) {
        if (hello->role == protocol::Role::Host) {
            co_await serve_host(connection);
        } else {
            co_await serve_viewer(connection);
        }
    } else {
        co_await refuse(connection, RefuseReason::Rejected,
                        "expected Hello, got " + std::string(kind_name(*first)));
    }

    connection->abort();
    connections_.erase(connection->serial());
    log("end " + conn_label(*connection));
}

asio::awaitable<void> RelayServer::read_failed(std::shared_ptr<Connection> connection,
                                               ReadEnd end) {
    if (end == ReadEnd::Malformed) {
        co_await refuse(connection, RefuseReason::Rejected, "malformed frame");
    }
}

asio::awaitable<void> RelayServer::refuse(std::shared_ptr<Connection> connection,
                                          RefuseReason reason, std::string detail) {
    log("refuse " + conn_label(*connection) + " peer=" + connection->peer() + " reason=" +
        std::string(reason_name(reason)) + (detail.empty() ? "" : " (" + detail + ")"));
    connection->send(protocol::Refused{reason});
    connection->close_after_flush(config_.linger);
    co_await connection->drain();
}

// ---- hosts ----

asio::awaitable<void> RelayServer::serve_host(std::shared_ptr<Connection> host) {
    auto host_id = co_await authenticate_host(host);
    if (!host_id) {
        co_return;
    }
    go_online(host, *host_id);
    co_await run_host(host);

    auto online = online_hosts_.find(*host_id);
    if (online != online_hosts_.end() && online->second == host) {
        online_hosts_.erase(online);
        --live_hosts_;
        log("offline host=" + std::to_string(*host_id) + " " + conn_label(*host));
    }
    if (host->pairing) {
        end_pairing(host->pairing, PairingEnd::HostClosed);
    }
}

asio::awaitable<std::optional<std::uint64_t>> RelayServer::authenticate_host(
    const std::shared_ptr<Connection>& host) {
    auto challenge = protocol::random_array<32>();
    host->send(protocol::HostChallenge{challenge});
    host->arm_deadline(config_.answer_timeout, "challenge answer");

    auto answer = co_await host->next_message();
    if (!answer) {
        co_await read_failed(host, answer.error());
        co_return std::nullopt;
    }
    host->disarm_deadline();

    if (auto* request = std::get_if<protocol::HostRegister>(&*answer)) {
        if (!protocol::verify_register(*request, challenge)) {
            co_await refuse(host, RefuseReason::Rejected, "registration signature does not verify");
            co_return std::nullopt;
        }
        if (!register_limiter_.allow(host->socket_address())) {
            co_await refuse(host, RefuseReason::TooManyAttempts, "registrations");
            co_return std::nullopt;
        }
        auto host_id = registry_.add(request->public_key);
        if (!host_id) {
            log("registry write failed: " + host_id.error());
            co_await refuse(host, RefuseReason::Rejected, "cannot store the registration");
            co_return std::nullopt;
        }
        log("register host=" + std::to_string(*host_id) + " " + conn_label(*host));
        co_return *host_id;
    }

    if (auto* request = std::get_if<protocol::HostResume>(&*answer)) {
        auto known = registry_.key_of(request->host_id);
        if (!known || *known != request->public_key ||
            !protocol::verify_resume(*request, challenge)) {
            co_await refuse(host, RefuseReason::ResumeFailed,
                            "host=" + std::to_string(request->host_id) +
                                (!known                          ? " unknown id"
                                 : *known != request->public_key ? " other key"
                                                                 : " bad signature"));
            co_return std::nullopt;
        }
        log("resume host=" + std::to_string(request->host_id) + " " + conn_label(*host));
        co_return request->host_id;
    }

    co_await refuse(host, RefuseReason::Rejected,
                    "expected HostRegister or HostResume, got " + std::string(kind_name(*answer)));
    co_return std::nullopt;
}

void RelayServer::go_online(const std::shared_ptr<Connection>& host, std::uint64_t host_id) {
    auto& slot = online_hosts_[host_id];
    if (slot) {
        auto previous = slot;
        log("replace host=" + std::to_string(host_id) + " old " + conn_label(*previous) + " new " +
            conn_label(*host));
        if (previous->pairing) {
            end_pairing(previous->pairing, PairingEnd::HostReplaced);
        }
        previous->abort();
    } else {
        ++live_hosts_;
    }
    slot = host;
    host->host_id = host_id;
    host->send(protocol::HostRegistered{host_id});
}

asio::awaitable<void> RelayServer::run_host(std::shared_ptr<Connection> host) {
    while (host->is_open()) {
        auto message = co_await host->next_message();
        if (!message) {
            co_await read_failed(host, message.error());
            co_return;
        }
        if (std::holds_alternative<protocol::Data>(*message)) {
            // Data racing a pairing's end arrives with no viewer left; it has nowhere to go.
            if (auto pairing = host->pairing) {
                auto viewer = pairing->viewer;
                auto frame = protocol::encode_relay_frame(*message);
                if (frame) {
                    co_await viewer->forward(std::move(*frame));
                }
            }
        } else if (std::holds_alternative<protocol::PairEnd>(*message)) {
            if (host->pairing) {
                end_pairing(host->pairing, PairingEnd::HostEnded);
            }
        } else {
            co_await refuse(host, RefuseReason::Rejected,
                            "unexpected " + std::string(kind_name(*message)) + " from host");
            co_return;
        }
    }
}

// ---- viewers ----

asio::awaitable<void> RelayServer::serve_viewer(std::shared_ptr<Connection> viewer) {
    auto message = co_await viewer->next_message();
    if (!message) {
        co_await read_failed(viewer, message.error());
        co_return;
    }
    auto* connect = std::get_if<protocol::Connect>(&*message);
    if (!connect) {
        co_await refuse(viewer, RefuseReason::Rejected,
                        "expected Connect, got " + std::string(kind_name(*message)));
        co_return;
    }
    viewer->disarm_deadline();

    const std::uint64_t host_id = connect->host_id;
    const std::string wanted = "host=" + std::to_string(host_id);
    if (!connect_limiter_.allow(viewer->socket_address())) {
        co_await refuse(viewer, RefuseReason::TooManyAttempts, wanted);
        co_return;
    }
    if (!registry_.key_of(host_id)) {
        co_await refuse(viewer, RefuseReason::NotRegistered, wanted);
        co_return;
    }
    auto online = online_hosts_.find(host_id);
    if (online == online_hosts_.end() || !online->second->is_open()) {
        co_await refuse(viewer, RefuseReason::Offline, wanted);
        co_return;
    }
    if (online->second->pairing) {
        co_await refuse(viewer, RefuseReason::Busy, wanted);
        co_return;
    }

    pair(online->second, viewer);
    co_await run_viewer(viewer);
    if (viewer->pairing) {
        end_pairing(viewer->pairing, PairingEnd::ViewerClosed);
    }
}

void RelayServer::pair(const std::shared_ptr<Connection>& host,
                       const std::shared_ptr<Connection>& viewer) {
    auto pairing = std::make_shared<Pairing>(Pairing{
        .token = protocol::random_array<16>(),
        .host_id = host->host_id,
        .host = host,
        .viewer = viewer,
    });
    host->pairing = pairing;
    viewer->pairing = pairing;
    ++pairings_;
    media_.add_route(pairing->token, pairing->host_id);

    viewer->send(protocol::Accepted{});
    viewer->send(protocol::Paired{pairing->token});
    host->send(protocol::Paired{pairing->token});
    log("paired host=" + std::to_string(pairing->host_id) + " host " + conn_label(*host) +
        " viewer " + conn_label(*viewer) + " peer=" + viewer->peer());
}

asio::awaitable<void> RelayServer::run_viewer(std::shared_ptr<Connection> viewer) {
    while (true) {
        auto message = co_await viewer->next_message();
        if (!message) {
            if (message.error() == ReadEnd::Malformed && viewer->pairing) {
                end_pairing(viewer->pairing, PairingEnd::ViewerRejected);
            }
            co_await read_failed(viewer, message.error());
            co_return;
        }
        if (!std::holds_alternative<protocol::Data>(*message)) {
            if (viewer->pairing) {
                end_pairing(viewer->pairing, PairingEnd::ViewerRejected);
            }
            co_await refuse(viewer, RefuseReason::Rejected,
                            "unexpected " + std::string(kind_name(*message)) + " from viewer");
            co_return;
        }
        // Once the host has ended the pairing the viewer is being closed; what it still
        // sends is dropped.
        if (auto pairing = viewer->pairing) {
            auto host = pairing->host;
            auto frame = protocol::encode_relay_frame(*message);
            if (frame) {
                co_await host->forward(std::move(*frame));
            }
        }
    }
}

void RelayServer::end_pairing(std::shared_ptr<Pairing> pairing, PairingEnd why) {
    if (pairing->ended) {
        return;
    }
    pairing->ended = true;
    --pairings_;
    media_.remove_route(pairing->token);
    pairing->host->pairing.reset();
    pairing->viewer->pairing.reset();

    switch (why) {
        case PairingEnd::ViewerClosed:
        case PairingEnd::ViewerRejected:
            pairing->host->send(protocol::PairEnd{});
            break;
        case PairingEnd::HostEnded:
        case PairingEnd::HostClosed:
        case PairingEnd::HostReplaced:
            pairing->viewer->close_after_flush(config_.linger);
            break;
    }
    log("pair-end host=" + std::to_string(pairing->host_id) + " viewer " +
        conn_label(*pairing->viewer) + " (" + std::string(end_name(why)) + ")");
}

}  // namespace kestrum::tools::relay
