/*
 * Gives plain TCP and TLS sockets the same read, write and close operations by choosing the
 * variant's alternative on each call. Writers take turns through the writing_ flag and the
 * write_done_ timer, which serves as a wake-up signal and not as a clock. The flag has no lock, so
 * calls on one stream must not run on several threads at once.
 */
#include "link/stream.hpp"
#include "link/use_result.hpp"

#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace kestrum::link {
namespace {}  // namespace

// socket_ is declared before write_done_ and so is initialized first; the timer can then take its
// executor from the socket already moved in.
ByteStream::ByteStream(asio::ip::tcp::socket socket)
    : socket_(std::move(socket)),
      write_done_(std::get<asio::ip::tcp::socket>(socket_).get_executor(),
                  asio::steady_timer::time_point::max()) {}

ByteStream::ByteStream(std::unique_ptr<TlsSocket> socket,
                       std::shared_ptr<asio::ssl::context> context)
    : socket_(Tls{std::move(context), std::move(socket)}),
      write_done_(std::get<Tls>(socket_).socket->get_executor(),
                  asio::steady_timer::time_point::max()) {}

asio::ip::tcp::socket& ByteStream::tcp_socket() {
    if (auto* tls = std::get_if<Tls>(&socket_)) {
        return tls->socket->next_layer();
    }
    return std::get<asio::ip::tcp::socket>(socket_);
}

asio::awaitable<std::pair<std::error_code, std::size_t>> ByteStream::read_some(
    asio::mutable_buffer buffer) {
    std::error_code error;
    std::size_t length = 0;
    if (auto* tls = std::get_if<Tls>(&socket_)) {
        std::tie(error, length) = co_await tls->socket->async_read_some(buffer, use_result);
    } else {
        auto& socket = std::get<asio::ip::tcp::socket>(socket_);
        std::tie(error, length) = co_await socket.async_read_some(buffer, use_result);
    }
    // An empty buffer legitimately reads zero bytes, so only a non-empty one turns zero into end
    // of stream.
    if (!error && length == 0 && buffer.size() != 0) {
        error = asio::error::eof;
    }
    co_return std::pair{error, length};
}

asio::awaitable<std::error_code> ByteStream::write_all(asio::const_buffer buffer) {
    // write_done_ never expires; cancel() wakes every waiter.
    while (writing_) {
        // The flag is tested again after each wake-up: all waiters are woken together, the first
        // to resume takes the turn, and the others wait once more.
        co_await write_done_.async_wait(use_result);
    }
    writing_ = true;
    std::error_code error;
    if (auto* tls = std::get_if<Tls>(&socket_)) {
        std::tie(error, std::ignore) = co_await asio::async_write(*tls->socket, buffer, use_result);
    } else {
        auto& socket = std::get<asio::ip::tcp::socket>(socket_);
        std::tie(error, std::ignore) = co_await asio::async_write(socket, buffer, use_result);
    }
    // Cleared before the waiters are woken, and after a failed write too; otherwise they would
    // wait forever.
    writing_ = false;
    write_done_.cancel();
    co_return error;
}

// Works on the TCP socket even under TLS, so no TLS closing message is sent. Errors are dropped,
// as the stream may already be disconnected.
void ByteStream::close() {
    std::error_code ignored;
    tcp_socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    tcp_socket().close(ignored);
}

}  // namespace kestrum::link
