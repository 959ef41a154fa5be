#pragma once

#include <array>
#include <asio.hpp>
#include <asio/ssl.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "common/event_log.hpp"
#include "link/stream.hpp"
#include "protocol/host_relay.hpp"

namespace kestrum::tools::relay {

struct Pairing;

// Counters shared by every connection of one server, readable from any thread.
struct ConnectionGauges {
    std::atomic<std::size_t> open_connections{0};
    // The most bytes ever waiting in one connection's outgoing queue.
    std::atomic<std::size_t> peak_queued_bytes{0};
};

enum class ReadEnd { Closed, Malformed };

// One client stream with its reader and its outgoing queue.
//
// A reader task reads the stream ahead of the server, decoding into an inbox of at most
// kReadAhead payload bytes, so that a control message (PairEnd) behind forwarded Data is seen
// while that Data still waits for a slow peer. Complete messages in front of a bad frame reach
// the inbox before the error. The outgoing queue is drained by one writer task, so messages
// from several tasks never interleave on the wire; a write that makes no progress for the
// write time limit drops the connection.
//
// Memory per connection is bounded: reads are at most kReadChunk bytes, the decoder holds at
// most one partial frame, the inbox at most kReadAhead bytes of payload (plus the frame that
// crossed it), and the outgoing queue at most kMaxQueuedBytes.
class Connection : public std::enable_shared_from_this<Connection> {
  public:
    static constexpr std::size_t kReadChunk = 8192;
    static constexpr std::size_t kReadAhead = 65536;
    // Far above what a client that reads at all ever has waiting (one forwarded frame and a
    // few control messages); a client that stops reading while the relay keeps telling it
    // things is dropped when it gets there.
    static constexpr std::size_t kMaxQueuedBytes =
        2 * (protocol::kRelayFrameHeader + protocol::kMaxFrameBody);

    // `tls`, when given, is the server context the stream's handshake() uses.
    Connection(asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> tls,
               std::uint64_t serial, common::EventLogger& log, ConnectionGauges& gauges,
               std::chrono::milliseconds write_timeout);
    ~Connection();

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The TLS server handshake (nothing to do for plain TCP), then the reader and writer
    // tasks start. Call once, right after construction.
    asio::awaitable<std::error_code> start();

    // The next message from the peer, or why there is none.
    asio::awaitable<std::expected<protocol::HostRelayMessage, ReadEnd>> next_message();
    // Whether a message other than Data is waiting in the inbox (or the stream has ended).
    bool control_waiting() const { return control_waiting_ > 0 || read_end_.has_value(); }

    // Queues a message without waiting. False when the connection is already closing.
    bool send(const protocol::HostRelayMessage& message);
    // Queues a forwarded frame and waits until it has been written out, which is what makes
    // a fast sender go no faster than this peer reads, or until `sender` has a control
    // message waiting. False when the connection closed first.
    asio::awaitable<bool> forward(protocol::Bytes frame, Connection& sender);
    // Queues a forwarded frame without waiting for it.
    bool push(protocol::Bytes frame) { return enqueue(std::move(frame)); }

    // Sends what is queued, then ends the stream; the peer gets `linger` to take it.
    void close_after_flush(std::chrono::milliseconds linger);
    // Ends the stream now.
    void abort();
    bool is_open() const { return state_ == State::Open; }

    // Throws away whatever the peer still sends until it closes or the linger deadline ends
    // the stream.
    asio::awaitable<void> drain();

    // Aborts the connection unless disarmed (or re-armed) by then.
    void arm_deadline(std::chrono::steady_clock::time_point when, std::string what);
    void arm_deadline(std::chrono::milliseconds limit, std::string what) {
        arm_deadline(std::chrono::steady_clock::now() + limit, std::move(what));
    }
    void disarm_deadline();
    std::chrono::steady_clock::time_point accepted_at() const { return accepted_at_; }
    // When the last bytes arrived from the peer.
    std::chrono::steady_clock::time_point last_heard() const { return last_heard_; }

    std::uint64_t serial() const { return serial_; }
    const std::string& peer() const { return peer_; }
    const asio::ip::address& socket_address() const { return address_; }
    std::uint16_t socket_port() const { return port_; }

    // Set by the server while this connection belongs to a registered host or a pairing.
    std::uint64_t host_id = 0;
    bool speaks_host_extensions = false;
    // The HostHello version the relay and this host agreed on; 0 for a Hello{Host} host.
    std::uint8_t host_version = 0;
    // Since the relay told this host (one that speaks the extensions) that its viewer left,
    // until the host answers with PairEnd: what it sends meanwhile was meant for that viewer.
    std::optional<std::chrono::steady_clock::time_point> awaiting_pair_end;
    std::shared_ptr<Pairing> pairing;

  private:
    enum class State { Open, Closing, Closed };

    asio::awaitable<void> run_reader();
    asio::awaitable<void> run_writer();
    bool enqueue(protocol::Bytes frame);
    void wake(asio::steady_timer& signal) { signal.cancel(); }
    asio::awaitable<void> wait(asio::steady_timer& signal);

    asio::ip::tcp::socket* raw_socket();

    std::optional<asio::ip::tcp::socket> socket_;   // until the stream is made
    std::unique_ptr<link::TlsSocket> handshaking_;  // during the TLS handshake
    std::shared_ptr<asio::ssl::context> tls_;
    std::optional<link::ByteStream> stream_;
    std::uint64_t serial_;
    std::string peer_;
    asio::ip::address address_;
    std::uint16_t port_ = 0;
    common::EventLogger& log_;
    ConnectionGauges& gauges_;
    std::chrono::milliseconds write_timeout_;
    State state_ = State::Open;
    std::chrono::steady_clock::time_point accepted_at_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point last_heard_ = accepted_at_;

    protocol::HostRelayDecoder decoder_;
    std::deque<protocol::HostRelayMessage> inbox_;
    std::size_t inbox_bytes_ = 0;
    std::size_t control_waiting_ = 0;
    std::optional<ReadEnd> read_end_;
    bool peer_gone_ = false;  // the peer closed its side, or the stream failed
    // The connection waiting in forward() for what this one sent, woken by a control message.
    Connection* forward_waiter_ = nullptr;
    std::array<std::uint8_t, kReadChunk> read_buffer_;

    std::deque<protocol::Bytes> outbox_;
    std::size_t queued_bytes_ = 0;
    std::uint64_t frames_queued_ = 0;
    std::uint64_t frames_written_ = 0;
    // Never expire: cancel() wakes whoever waits on them.
    asio::steady_timer inbox_signal_;
    asio::steady_timer reader_signal_;
    asio::steady_timer writer_signal_;
    asio::steady_timer written_signal_;
    asio::steady_timer deadline_;
    asio::steady_timer write_watch_;
};

}  // namespace kestrum::tools::relay
