#include "relay/relay_server.hpp"

#include "link/use_result.hpp"

#include <array>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>

#include "link/tls.hpp"
#include "protocol/identity.hpp"
#include "protocol/random.hpp"
#include "protocol/relay_proof.hpp"

namespace kestrum::tools::relay {

using link::use_result;

namespace {

using protocol::Bytes;
using protocol::HostRelayMessage;
using protocol::RefuseReason;

using Clock = std::chrono::steady_clock;

// How long a host that speaks the extensions may take to answer the relay's PairEnd.
constexpr auto kPairEndAnswerLimit = std::chrono::seconds(10);

std::string_view kind_name(const HostRelayMessage& message) {
    static constexpr std::array<std::string_view, 14> names{
        "Hello",   "HostChallenge", "HostRegister", "HostRegistered", "HostResume",
        "PairEnd", "Connect",       "Accepted",     "Paired",         "Refused",
        "Data",    "HostHello",     "Keepalive",    "PairedFrom"};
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

std::expected<std::shared_ptr<asio::ssl::context>, std::string> make_tls_context(
    const TlsFiles& files) {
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
    if (!context) {
        return std::unexpected("cannot use certificate " + files.certificate_chain.string() +
                               " with private key " + files.private_key.string() +
                               ": not PEM, or the private key does not match the certificate");
    }
    return *context;
}

protocol::ViewerSource source_of(const Connection& connection) {
    protocol::ViewerSource source;
    asio::ip::address address = connection.socket_address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        std::copy(bytes.begin(), bytes.end(), source.address.begin());
    } else {
        source.v6 = true;
        source.address = address.to_v6().to_bytes();
    }
    source.port = connection.socket_port();
    return source;
}

// New host IDs are budgeted per address, or per /64 for IPv6, where one holder has many.
asio::ip::address budget_key(const asio::ip::address& address) {
    return address.is_v6() && !address.to_v6().is_v4_mapped() ? network_of(address) : address;
}

void keep_alive(asio::ip::tcp::socket& socket) {
    std::error_code ignored;
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    const int fd = socket.native_handle();
    const int idle = 30, interval = 10, count = 3;
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

}  // namespace

std::expected<std::unique_ptr<RelayServer>, std::string> RelayServer::create(asio::io_context& io,
                                                                             RelayConfig config) {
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
            new RelayServer(io, std::move(config), std::move(*directory), std::move(acceptor),
                            std::move(udp), std::move(tls)));
    } catch (const std::exception& failure) {
        return std::unexpected(std::string("relay set-up failed: ") + failure.what());
    }
}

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
    auto hosts = directory_->size();
    log("listening tcp=" + text_of(tcp_endpoint()) + (tls_ ? " (tls)" : "") + " udp=" +
        text_of(udp_endpoint()) + " hosts=" + (hosts ? std::to_string(*hosts) : std::string("?")));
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
        for (const auto& [host_id, connection] : online_hosts_) {
            (void)directory_->seen(host_id, now);
        }
        auto expired = directory_->expire(now - config_.expire_after);
        if (!expired) {
            log("registry: " + expired.error());
        } else if (*expired > 0) {
            log("expired " + std::to_string(*expired) + " hosts not seen for " +
                std::to_string(config_.expire_after.count() / 24) + " days");
        }
        expiry_timer_.expires_after(std::chrono::hours(1));
        co_await expiry_timer_.async_wait(use_result);
    }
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
        admit(std::move(socket));
    }
}

void RelayServer::admit(asio::ip::tcp::socket socket) {
    std::error_code ignored;
    const auto peer = socket.remote_endpoint(ignored);
    const std::uint64_t serial = ++next_serial_;
    auto decision = admission_.admit(serial, peer.address());
    if (decision.shed) {
        ++shed_;
        if (auto victim = connections_[*decision.shed].lock()) {
            log_from(*victim, "shed",
                     "shed " + conn_label(*victim) + " peer=" + victim->peer() +
                         " (room for a connection from a smaller share)");
            victim->abort();
        }
        connections_.erase(*decision.shed);
    }
    if (!decision.admitted) {
        log_.write_from(peer.address().to_string(), "refuse",
                        "refuse peer=" + text_of(peer) + " " + decision.reason);
        socket.close(ignored);
        return;
    }
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    keep_alive(socket);
    auto connection = std::make_shared<Connection>(std::move(socket), tls_, serial, log_, gauges_,
                                                   config_.write_timeout);
    connections_[serial] = connection;
    asio::co_spawn(io_, serve(connection), asio::detached);
}

asio::awaitable<void> RelayServer::serve(std::shared_ptr<Connection> connection) {
    log_from(*connection, "connect",
             "connect " + conn_label(*connection) + " peer=" + connection->peer());
    // One limit for everything before a viewer's Connect or a host's Hello, however slowly
    // it trickles in.
    connection->arm_deadline(config_.hello_timeout, "Hello");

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
    } else if (std::holds_alternative<protocol::HostHello>(*first)) {
        connection->speaks_host_extensions = true;
        co_await serve_host(connection);
    } else {
        co_await refuse(connection, RefuseReason::Rejected,
                        "expected Hello, got " + std::string(kind_name(*first)));
    }

    connection->abort();
    admission_.release(connection->serial());
    connections_.erase(connection->serial());
    log_from(*connection, "end", "end " + conn_label(*connection));
}

asio::awaitable<void> RelayServer::read_failed(std::shared_ptr<Connection> connection,
                                               ReadEnd end) {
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
    if (lingering_ >= config_.max_connections) {
        connection->abort();
        co_return;
    }
    ++lingering_;
    connection->close_after_flush(config_.linger);
    co_await connection->drain();
    --lingering_;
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
    host->arm_deadline(
        std::min(Clock::now() + config_.answer_timeout,
                 host->accepted_at() + config_.hello_timeout + config_.answer_timeout),
        "challenge answer");

    auto answer = co_await host->next_message();
    if (!answer) {
        co_await read_failed(host, answer.error());
        co_return std::nullopt;
    }
    host->disarm_deadline();

    std::optional<std::uint64_t> host_id;
    if (auto* request = std::get_if<protocol::HostRegister>(&*answer)) {
        host_id = co_await register_host(host, *request, challenge);
        if (!host_id) {
            co_return std::nullopt;
        }
    } else if (auto* resume = std::get_if<protocol::HostResume>(&*answer)) {
        auto known = directory_->key_of(resume->host_id);
        if (!known) {
            log("registry: " + known.error());
            co_await refuse(host, RefuseReason::Rejected, "cannot read the registrations");
            co_return std::nullopt;
        }
        if (!*known || **known != resume->public_key ||
            !protocol::verify_resume(*resume, challenge)) {
            co_await refuse(host, RefuseReason::ResumeFailed,
                            "host=" + std::to_string(resume->host_id) +
                                (!*known                         ? " unknown id"
                                 : **known != resume->public_key ? " other key"
                                                                 : " bad signature"));
            co_return std::nullopt;
        }
        if (auto marked = directory_->seen(resume->host_id, HostDirectory::Clock::now()); !marked) {
            log("registry: " + marked.error());
        }
        log("resume host=" + std::to_string(resume->host_id) + " " + conn_label(*host));
        host_id = resume->host_id;
    } else {
        co_await refuse(
            host, RefuseReason::Rejected,
            "expected HostRegister or HostResume, got " + std::string(kind_name(*answer)));
        co_return std::nullopt;
    }

    // A host replacing its own earlier connection does not need a second share.
    auto online = online_hosts_.find(*host_id);
    if (online != online_hosts_.end() &&
        online->second->socket_address() == host->socket_address()) {
        admission_.release(online->second->serial());
    }
    if (!admission_.become_host(host->serial())) {
        co_await refuse(
            host, RefuseReason::TooManyAttempts,
            "more than " + std::to_string(config_.hosts_per_address) + " hosts from this address");
        co_return std::nullopt;
    }
    co_return host_id;
}

asio::awaitable<std::optional<std::uint64_t>> RelayServer::register_host(
    const std::shared_ptr<Connection>& host, const protocol::HostRegister& request,
    const std::array<std::uint8_t, 32>& challenge) {
    if (!protocol::verify_register(request, challenge)) {
        co_await refuse(host, RefuseReason::Rejected, "registration signature does not verify");
        co_return std::nullopt;
    }
    if (!register_limiter_.allow(host->socket_address())) {
        co_await refuse(host, RefuseReason::TooManyAttempts, "registrations");
        co_return std::nullopt;
    }
    auto known = directory_->id_of(request.public_key);
    if (!known) {
        log("registry: " + known.error());
        co_await refuse(host, RefuseReason::Rejected, "cannot read the registrations");
        co_return std::nullopt;
    }
    if (!*known && !new_id_budget_.allow(budget_key(host->socket_address()))) {
        co_await refuse(
            host, RefuseReason::TooManyAttempts,
            "more than " + std::to_string(config_.registrations_per_day) + " new host IDs a day");
        co_return std::nullopt;
    }
    auto registered = directory_->register_key(request.public_key, HostDirectory::Clock::now());
    if (!registered) {
        log("registry write failed: " + registered.error());
        co_await refuse(host, RefuseReason::Rejected, "cannot store the registration");
        co_return std::nullopt;
    }
    log(std::string(registered->fresh ? "register" : "register-again") +
        " host=" + std::to_string(registered->host_id) + " " + conn_label(*host));
    co_return registered->host_id;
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
        // A host that asked for keepalives must show it is there; the others have only
        // TCP's own keepalive.
        if (host->speaks_host_extensions) {
            host->arm_deadline(host->last_heard() + config_.host_silence, "keepalive");
        }
        auto message = co_await host->next_message();
        if (!message) {
            co_await read_failed(host, message.error());
            co_return;
        }
        if (std::holds_alternative<protocol::Data>(*message)) {
            // Data racing a pairing's end arrives with no viewer left; it has nowhere to go.
            if (auto pairing = host->pairing; pairing && !host->awaiting_pair_end) {
                co_await relay_data(*host, pairing->viewer, *message);
            }
        } else if (std::holds_alternative<protocol::PairEnd>(*message)) {
            if (host->awaiting_pair_end) {
                host->awaiting_pair_end.reset();
            } else if (host->pairing) {
                end_pairing(host->pairing, PairingEnd::HostEnded);
            }
        } else if (std::holds_alternative<protocol::Keepalive>(*message) &&
                   host->speaks_host_extensions) {
            host->send(protocol::Keepalive{});
        } else {
            co_await refuse(host, RefuseReason::Rejected,
                            "unexpected " + std::string(kind_name(*message)) + " from host");
            co_return;
        }
    }
}

asio::awaitable<void> RelayServer::relay_data(Connection& from,
                                              const std::shared_ptr<Connection>& to,
                                              const HostRelayMessage& message) {
    auto frame = protocol::encode_host_relay_frame(message);
    if (!frame) {
        co_return;
    }
    // With a control message (PairEnd) waiting behind this Data, the Data is queued at once
    // so that the control message is acted on without waiting for a slow peer.
    if (from.control_waiting()) {
        to->push(std::move(*frame));
    } else {
        co_await to->forward(std::move(*frame), from);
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
    auto known = directory_->key_of(host_id);
    if (!known) {
        log("registry: " + known.error());
        co_await refuse(viewer, RefuseReason::Rejected, "cannot read the registrations");
        co_return;
    }
    if (!*known) {
        co_await refuse(viewer, RefuseReason::NotRegistered, wanted);
        co_return;
    }
    auto online = online_hosts_.find(host_id);
    if (online == online_hosts_.end() || !online->second->is_open()) {
        co_await refuse(viewer, RefuseReason::Offline, wanted);
        co_return;
    }
    auto& awaiting = online->second->awaiting_pair_end;
    if (awaiting && Clock::now() - *awaiting > kPairEndAnswerLimit) {
        awaiting.reset();  // a host that does not answer is taken as done with its last viewer
    }
    if (online->second->pairing || awaiting) {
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
    admission_.set_kind(host->serial(), Admission::Kind::Busy);
    admission_.set_kind(viewer->serial(), Admission::Kind::Busy);

    viewer->send(protocol::Accepted{});
    viewer->send(protocol::Paired{pairing->token});
    if (host->speaks_host_extensions) {
        host->send(protocol::PairedFrom{pairing->token, source_of(*viewer)});
    } else {
        host->send(protocol::Paired{pairing->token});
    }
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
            co_await relay_data(*viewer, pairing->host, *message);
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
    admission_.set_kind(pairing->host->serial(), Admission::Kind::IdleHost);

    switch (why) {
        case PairingEnd::ViewerClosed:
        case PairingEnd::ViewerRejected:
            pairing->host->send(protocol::PairEnd{});
            if (pairing->host->speaks_host_extensions) {
                pairing->host->awaiting_pair_end = Clock::now();
            }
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
