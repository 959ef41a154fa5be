#include "link/connect.hpp"
#include "link/use_result.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace kestrum::link {
namespace {

// Closes a socket when a time limit runs out, unless the deadline is gone by then.
class Deadline {
  public:
    // The handler holds its own reference to the state because it can run after the Deadline is
    // destroyed. The flags are plain bools, so the handler and the coroutine that owns the
    // Deadline must not run at the same time on different threads.
    Deadline(asio::ip::tcp::socket& socket, std::chrono::milliseconds limit)
        : state_(std::make_shared<State>(&socket)), timer_(socket.get_executor(), limit) {
        timer_.async_wait([state = state_](const std::error_code& error) {
            if (!error && state->armed) {
                state->expired = true;
                std::error_code ignored;
                // Closing the socket is what ends the pending operation. Its coroutine then
                // resumes with an error and finds the reason in expired().
                state->socket->close(ignored);
            }
        });
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    ~Deadline() {
        // cancel() cannot call back a handler that is already queued with success. Clearing armed
        // makes such a handler leave the socket alone, which may be moved or destroyed by then.
        state_->armed = false;
        timer_.cancel();
    }

    bool expired() const { return state_->expired; }

  private:
    struct State {
        explicit State(asio::ip::tcp::socket* s) : socket(s) {}
        // Not owned: the socket has to stay in place for as long as the Deadline is armed.
        asio::ip::tcp::socket* socket;
        bool armed = true;
        bool expired = false;
    };
    std::shared_ptr<State> state_;
    asio::steady_timer timer_;
};

constexpr LinkError timed_out = LinkError::io(IoKind::TimedOut);

asio::awaitable<std::expected<asio::ip::tcp::socket, LinkError>> connect_tcp(
    asio::ip::tcp::endpoint endpoint, std::chrono::milliseconds limit) {
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    Deadline deadline(socket, limit);
    auto [error] = co_await socket.async_connect(endpoint, use_result);
    if (deadline.expired()) {
        co_return std::unexpected(timed_out);
    }
    if (error) {
        co_return std::unexpected(io_error(error));
    }
    // What goes over this connection is small and waits for nobody. With Nagle's rule a mouse
    // move or a receive report waits for the acknowledgement of the one before, a round trip,
    // and behind a queue on the way that is seconds.
    std::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    co_return std::move(socket);
}

// Sets the name that the peer's certificate is matched against, so it has to run before the
// handshake. An IP address is matched as an address and not sent as SNI, which carries host names
// only.
bool name_the_server(SSL* ssl, const TlsClientConfig& config) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (config.server_name_kind == ServerNameKind::IpAddress) {
        return X509_VERIFY_PARAM_set1_ip_asc(param, config.server_name.c_str()) == 1;
    }
    // A wildcard must fill a whole label: "*.example.com" can still match, "w*.example.com"
    // cannot.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // Length 0 makes OpenSSL measure the terminated string itself.
    return X509_VERIFY_PARAM_set1_host(param, config.server_name.c_str(), 0) == 1 &&
           SSL_set_tlsext_host_name(ssl, config.server_name.c_str()) == 1;
}

asio::awaitable<std::expected<std::shared_ptr<ByteStream>, LinkError>> handshake(
    std::unique_ptr<TlsSocket> tls, std::shared_ptr<asio::ssl::context> context,
    TlsSocket::handshake_type side, std::chrono::milliseconds limit) {
    std::error_code error;
    bool expired = false;
    {
        // The block ends the deadline before tls is moved into the stream, as the deadline points
        // at the socket inside it. The outcome is copied out first.
        Deadline deadline(tls->next_layer(), limit);
        std::tie(error) = co_await tls->async_handshake(side, use_result);
        expired = deadline.expired();
    }
    // OpenSSL's error queue belongs to the thread, not the connection. Entries left here could be
    // taken for the failure of another stream on the same thread.
    ERR_clear_error();
    if (expired) {
        co_return std::unexpected(timed_out);
    }
    if (error) {
        co_return std::unexpected(LinkError::tls_setup());
    }
    co_return std::make_shared<ByteStream>(std::move(tls), std::move(context));
}

}  // namespace

bool is_loopback_relay(const asio::ip::address& address) {
    if (address.is_v4()) {
        return address.to_v4().to_bytes()[0] == 127;
    }
    return address.to_v6() == asio::ip::address_v6::loopback();
}

asio::awaitable<std::expected<std::shared_ptr<ByteStream>, LinkError>> open_plain_stream(
    asio::ip::tcp::endpoint endpoint, TimeLimits limits) {
    auto socket = co_await connect_tcp(endpoint, limits.tcp_connect);
    if (!socket) {
        co_return std::unexpected(socket.error());
    }
    co_return std::make_shared<ByteStream>(std::move(*socket));
}

asio::awaitable<std::expected<std::shared_ptr<ByteStream>, LinkError>> open_tls_stream(
    asio::ip::tcp::endpoint endpoint, TlsClientConfig config, TimeLimits limits) {
    // Each limit covers its own step, so with the defaults opening may take 15 s for TCP and
    // another 15 s for TLS.
    auto socket = co_await connect_tcp(endpoint, limits.tcp_connect);
    if (!socket) {
        co_return std::unexpected(socket.error());
    }
    auto tls = std::make_unique<TlsSocket>(std::move(*socket), *config.context);
    if (!name_the_server(tls->native_handle(), config)) {
        ERR_clear_error();
        co_return std::unexpected(LinkError::tls_setup());
    }
    // The context is moved only now, after the TLS socket was built from it; handshake passes it
    // on to the stream.
    co_return co_await handshake(std::move(tls), std::move(config.context), TlsSocket::client,
                                 limits.tls_handshake);
}

asio::awaitable<std::expected<std::shared_ptr<ByteStream>, LinkError>> open_client_stream(
    asio::ip::tcp::endpoint endpoint, const TlsTrust& trust, TimeLimits limits) {
    if (is_loopback_relay(endpoint.address())) {
        co_return co_await open_plain_stream(endpoint, limits);
    }
    co_return co_await open_trusted_stream(endpoint, trust, limits);
}

asio::awaitable<std::expected<std::shared_ptr<ByteStream>, LinkError>> open_trusted_stream(
    asio::ip::tcp::endpoint endpoint, const TlsTrust& trust, TimeLimits limits) {
    // The trust settings are held by reference and read when the coroutine first runs, not when it
    // is called, so they must live until then.
    auto config = tls_client_config(trust);
    if (!config) {
        co_return std::unexpected(config.error());
    }
    co_return co_await open_tls_stream(endpoint, std::move(*config), limits);
}

asio::awaitable<std::expected<std::shared_ptr<ByteStream>, LinkError>> accept_tls_stream(
    asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> context,
    std::chrono::milliseconds handshake_limit) {
    // The context must not be null, and it is used here before the next statement moves it away.
    auto tls = std::make_unique<TlsSocket>(std::move(socket), *context);
    co_return co_await handshake(std::move(tls), std::move(context), TlsSocket::server,
                                 handshake_limit);
}

}  // namespace kestrum::link
