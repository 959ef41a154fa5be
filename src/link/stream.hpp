#pragma once

#include <cstddef>
#include <memory>
#include <system_error>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/steady_timer.hpp>

namespace kestrum::link {

using TlsSocket = asio::ssl::stream<asio::ip::tcp::socket>;

// A byte stream over plain TCP or TLS, one code path for both. One read and one write may be
// outstanding at the same time; concurrent writes wait for each other, so frames written from
// different tasks never interleave.
class ByteStream {
  public:
    explicit ByteStream(asio::ip::tcp::socket socket);
    // The context must be the one the TLS socket was made from; the stream keeps it alive.
    ByteStream(std::unique_ptr<TlsSocket> socket, std::shared_ptr<asio::ssl::context> context);
    ByteStream(const ByteStream&) = delete;
    ByteStream& operator=(const ByteStream&) = delete;

    bool is_tls() const { return std::holds_alternative<Tls>(socket_); }
    asio::ip::tcp::socket& tcp_socket();

    // One read of at most buffer.size() bytes; zero bytes read comes back as asio::error::eof.
    asio::awaitable<std::pair<std::error_code, std::size_t>> read_some(asio::mutable_buffer buffer);
    // Writes every byte of the buffer.
    asio::awaitable<std::error_code> write_all(asio::const_buffer buffer);
    // Closes the TCP connection; operations in progress end with an error.
    void close();

  private:
    struct Tls {
        std::shared_ptr<asio::ssl::context> context;
        std::unique_ptr<TlsSocket> socket;
    };

    std::variant<asio::ip::tcp::socket, Tls> socket_;
    bool writing_ = false;
    asio::steady_timer write_done_;
};

}  // namespace kestrum::link
