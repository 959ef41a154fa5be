/*
 * Gives plain TCP and TLS streams one interface by acting on whichever alternative the constructor
 * stored. On a TLS stream the handshake has to succeed before anything is read or written.
 * Shutting down and closing act on the TCP socket underneath in both cases.
 */
#include "relay/peer_stream.hpp"

#include "relay/use_result.hpp"

namespace kestrum::tools::relay {

asio::ip::tcp::socket& PeerStream::socket() {
    if (auto* tls = std::get_if<TlsStream>(&stream_)) {
        return tls->next_layer();
    }
    return std::get<asio::ip::tcp::socket>(stream_);
}

asio::awaitable<std::error_code> PeerStream::handshake() {
    auto* tls = std::get_if<TlsStream>(&stream_);
    if (!tls) {
        co_return std::error_code{};
    }
    auto [error] = co_await tls->async_handshake(asio::ssl::stream_base::server, use_result);
    co_return error;
}

asio::awaitable<std::pair<std::error_code, std::size_t>> PeerStream::read_some(
    asio::mutable_buffer buffer) {
    // Both alternatives must yield the same awaitable type here, as std::visit needs one common
    // result type.
    auto [error, size] = co_await std::visit(
        [&](auto& stream) { return stream.async_read_some(buffer, use_result); }, stream_);
    co_return std::pair{error, size};
}

asio::awaitable<std::error_code> PeerStream::write_all(asio::const_buffer buffer) {
    // async_write repeats partial writes until the whole buffer is out or an error occurs, so the
    // size adds nothing. The caller must keep the bytes alive until then.
    auto [error, size] = co_await std::visit(
        [&](auto& stream) { return asio::async_write(stream, buffer, use_result); }, stream_);
    co_return error;
}

void PeerStream::shutdown_send() {
    std::error_code ignored;
    socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

void PeerStream::close() {
    std::error_code ignored;
    socket().close(ignored);
}

}  // namespace kestrum::tools::relay
