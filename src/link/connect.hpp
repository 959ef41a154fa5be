#pragma once

#include <chrono>
#include <expected>
#include <memory>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include "link/error.hpp"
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

// TLS with the trust settings from "KESTRUM_TLS_NAME" and "KESTRUM_TLS_CA", which are read (and
// must be usable) before any connection is attempted.
asio::awaitable<std::expected<std::shared_ptr<ByteStream>, LinkError>>
open_tls_stream_from_environment(asio::ip::tcp::endpoint endpoint, TimeLimits limits = {});

// Plain TCP to a loopback relay, TLS from the environment's trust settings otherwise; the
// environment is not read for a loopback relay.
asio::awaitable<std::expected<std::shared_ptr<ByteStream>, LinkError>> open_client_stream(
    asio::ip::tcp::endpoint endpoint, TimeLimits limits = {});

// The server's side of TLS on an accepted connection. Any handshake failure but an expired
// limit is TlsSetup.
asio::awaitable<std::expected<std::shared_ptr<ByteStream>, LinkError>> accept_tls_stream(
    asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> context,
    std::chrono::milliseconds handshake_limit = std::chrono::milliseconds{15000});

}  // namespace kestrum::link
