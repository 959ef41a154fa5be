#pragma once

#include <chrono>
#include <expected>
#include <memory>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include "link/error.hpp"
#include "link/settings.hpp"
#include "link/stream.hpp"
#include "link/tls.hpp"

namespace kestrum::link {

// Limits on opening a stream; an expired limit is Io with IoKind::TimedOut.
struct TimeLimits {
    std::chrono::milliseconds tcp_connect{15000};
    std::chrono::milliseconds tls_handshake{15000};
};

// 127.0.0.0/8 and ::1. An IPv4 address mapped into IPv6 is not loopback.
bool is_loopback_relay(const asio::ip::address& address);

asio::awaitable<std::expected<std::shared_ptr<ByteStream>, LinkError>> open_plain_stream(
    asio::ip::tcp::endpoint endpoint, TimeLimits limits = {});

// TCP connect, then the TLS client handshake checked against the configuration. Every
// handshake failure but an expired limit is TlsSetup.
asio::awaitable<std::expected<std::shared_ptr<ByteStream>, LinkError>> open_tls_stream(
    asio::ip::tcp::endpoint endpoint, TlsClientConfig config, TimeLimits limits = {});

// TLS checked against the trust settings, which must be usable (both given, the file readable,
// with at least one certificate) before any connection is attempted; otherwise TlsSetup.
asio::awaitable<std::expected<std::shared_ptr<ByteStream>, LinkError>> open_trusted_stream(
    asio::ip::tcp::endpoint endpoint, const TlsTrust& trust, TimeLimits limits = {});

// Plain TCP to a loopback relay, open_trusted_stream otherwise; the trust settings are not
// looked at for a loopback relay.
asio::awaitable<std::expected<std::shared_ptr<ByteStream>, LinkError>> open_client_stream(
    asio::ip::tcp::endpoint endpoint, const TlsTrust& trust, TimeLimits limits = {});

// The server's side of TLS on an accepted connection. Any handshake failure but an expired
// limit is TlsSetup.
asio::awaitable<std::expected<std::shared_ptr<ByteStream>, LinkError>> accept_tls_stream(
    asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> context,
    std::chrono::milliseconds handshake_limit = std::chrono::milliseconds{15000});

}  // namespace kestrum::link
