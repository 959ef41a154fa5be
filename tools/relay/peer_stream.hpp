#pragma once

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <cstddef>
#include <system_error>
#include <utility>
#include <variant>

namespace kestrum::tools::relay {

// One accepted client stream, plain TCP or TLS. One read and one write may be in progress at
// the same time.
class PeerStream {
  public:
    explicit PeerStream(asio::ip::tcp::socket socket) : stream_(std::move(socket)) {}
    PeerStream(asio::ip::tcp::socket socket, asio::ssl::context& tls)
        : stream_(std::in_place_type<TlsStream>, std::move(socket), tls) {}

    // The TLS server handshake; nothing to do for plain TCP.
    asio::awaitable<std::error_code> handshake();
    asio::awaitable<std::pair<std::error_code, std::size_t>> read_some(asio::mutable_buffer buffer);
    asio::awaitable<std::error_code> write_all(asio::const_buffer buffer);

    // Tells the peer nothing more follows, keeping the read side open.
    void shutdown_send();
    // Ends the stream at once; pending operations complete with an error.
    void close();

    asio::ip::tcp::socket& socket();

  private:
    using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;
    std::variant<asio::ip::tcp::socket, TlsStream> stream_;
};

}  // namespace kestrum::tools::relay
