#pragma once

// A scripted relay for tests: it listens on 127.0.0.1 (TCP, optionally TLS, and UDP), accepts
// one connection and plays its script against it, recording every byte the client sends.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/ssl/context.hpp>

#include "link/stream.hpp"
#include "protocol/relay.hpp"

namespace kestrum::testing {

class RelayPeer;

// Reads until this many further messages have arrived.
struct ReceiveMessages {
    std::size_t count;
};
// The frames of all messages, written at once.
struct SendMessages {
    std::vector<protocol::RelayMessage> messages;
};
struct SendBytes {
    protocol::Bytes bytes;
};
// Closes the connection at once.
struct CloseStream {};
// Anything else, for example the host's side of a session.
struct Play {
    std::function<asio::awaitable<void>(RelayPeer&)> play;
};
using RelayStep = std::variant<ReceiveMessages, SendMessages, SendBytes, CloseStream, Play>;

// The relay's end of the accepted connection.
class RelayPeer {
  public:
    explicit RelayPeer(std::shared_ptr<link::ByteStream> stream);

    // The next message from the client; throws when the stream ends or does not decode.
    asio::awaitable<protocol::RelayMessage> receive();
    asio::awaitable<void> send(const std::vector<protocol::RelayMessage>& messages);
    asio::awaitable<void> send_bytes(const protocol::Bytes& bytes);
    // Reads until the client closes, recording what arrives.
    asio::awaitable<void> drain();
    void close();

    const std::vector<protocol::RelayMessage>& received() const { return received_; }
    const protocol::Bytes& received_bytes() const { return received_bytes_; }

  private:
    // false once the client has closed the stream
    asio::awaitable<bool> read_more();

    std::shared_ptr<link::ByteStream> stream_;
    protocol::RelayDecoder decoder_;
    std::vector<protocol::RelayMessage> pending_;
    std::vector<protocol::RelayMessage> received_;
    protocol::Bytes received_bytes_;
};

class FakeRelay {
  public:
    // Without a TLS context the relay speaks plain TCP. A script that does not end with
    // CloseStream reads on until the client closes.
    FakeRelay(asio::io_context& io, std::vector<RelayStep> script,
              std::shared_ptr<asio::ssl::context> tls = nullptr);

    asio::ip::tcp::endpoint tcp_endpoint() const;
    asio::ip::udp::endpoint udp_endpoint() const;

    bool finished() const { return finished_; }
    // Set when the script failed (for example the client closed early); the text says why.
    const std::string& failure() const { return failure_; }

    // What the client sent over the stream (complete once the script has finished).
    const std::vector<protocol::RelayMessage>& received() const;
    const protocol::Bytes& received_bytes() const;

    // Every datagram that has arrived on the UDP socket so far (no waiting).
    std::vector<protocol::Bytes> take_datagrams();
    // Sends one datagram from the relay's UDP address to the address the client's datagrams
    // came from (its registration); false when none has arrived yet or the send fails.
    bool send_to_client(const protocol::Bytes& datagram);

  private:
    asio::awaitable<void> serve(std::vector<RelayStep> script);
    // Moves what has arrived into unread_, noting the sender.
    void read_datagrams();

    asio::ip::tcp::acceptor acceptor_;
    asio::ip::udp::socket udp_;
    std::vector<protocol::Bytes> unread_;
    std::optional<asio::ip::udp::endpoint> client_udp_;
    std::shared_ptr<asio::ssl::context> tls_;
    std::unique_ptr<RelayPeer> peer_;
    bool finished_ = false;
    std::string failure_;
};

}  // namespace kestrum::testing
