#pragma once

#include <array>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "protocol/relay.hpp"
#include "relay/event_log.hpp"
#include "relay/peer_stream.hpp"

namespace kestrum::tools::relay {

struct Pairing;

// Counters shared by every connection of one server, readable from any thread.
struct ConnectionGauges {
    std::atomic<std::size_t> open_connections{0};
    // The most bytes ever waiting in one connection's outgoing queue.
    std::atomic<std::size_t> peak_queued_bytes{0};
};

enum class ReadEnd { Closed, Malformed };

// One client stream with its decoder and its outgoing queue. The queue is drained by one
// writer task, so messages from several tasks never interleave on the wire.
//
// Memory per connection is bounded: reads are at most kReadChunk bytes, the decoder holds at
// most one partial frame, and the outgoing queue holds at most the one forwarded Data frame
// its sender is waiting on plus a few small control messages.
class Connection : public std::enable_shared_from_this<Connection> {
  public:
    static constexpr std::size_t kReadChunk = 8192;
    // Far above what a client that reads at all ever has waiting (one forwarded frame and a
    // few control messages); a client that stops reading while the relay keeps telling it
    // things is dropped when it gets there.
    static constexpr std::size_t kMaxQueuedBytes =
        2 * (protocol::kRelayFrameHeader + protocol::kMaxFrameBody);

    Connection(PeerStream stream, std::uint64_t serial, const EventLog& log,
               ConnectionGauges& gauges);
    ~Connection();

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Starts the writer task; call once, right after construction.
    void start();

    asio::awaitable<std::error_code> handshake() { return stream_.handshake(); }

    // The next message from the peer, or why there is none.
    asio::awaitable<std::expected<protocol::RelayMessage, ReadEnd>> next_message();

    // Queues a message without waiting. False when the connection is already closing.
    bool send(const protocol::RelayMessage& message);
    // Queues a forwarded frame and waits until it has been written out, which is what makes
    // a fast sender go no faster than this peer reads. False when the connection closed first.
    asio::awaitable<bool> forward(protocol::Bytes frame);

    // Sends what is queued, then ends the stream; the peer gets `linger` to take it.
    void close_after_flush(std::chrono::milliseconds linger);
    // Ends the stream now.
    void abort();
    bool is_open() const { return state_ == State::Open; }

    // Reads and throws away whatever the peer still sends until it closes or the linger
    // deadline ends the stream.
    asio::awaitable<void> drain();

    // Aborts the connection unless disarmed (or re-armed) within `limit`.
    void arm_deadline(std::chrono::milliseconds limit, std::string what);
    void disarm_deadline();

    std::uint64_t serial() const { return serial_; }
    const std::string& peer() const { return peer_; }
    const asio::ip::address& socket_address() const { return address_; }

    // Set by the server while this connection belongs to a registered host or a pairing.
    std::uint64_t host_id = 0;
    std::shared_ptr<Pairing> pairing;

  private:
    enum class State { Open, Closing, Closed };

    asio::awaitable<void> run_writer();
    bool enqueue(protocol::Bytes frame);
    void wake(asio::steady_timer& signal) { signal.cancel(); }
    asio::awaitable<void> wait(asio::steady_timer& signal);

    PeerStream stream_;
    std::uint64_t serial_;
    std::string peer_;
    asio::ip::address address_;
    const EventLog& log_;
    ConnectionGauges& gauges_;
    State state_ = State::Open;

    protocol::RelayDecoder decoder_;
    std::deque<protocol::RelayMessage> pending_;
    std::array<std::uint8_t, kReadChunk> read_buffer_;

    std::deque<protocol::Bytes> outbox_;
    std::size_t queued_bytes_ = 0;
    std::uint64_t frames_queued_ = 0;
    std::uint64_t frames_written_ = 0;
    // Never expire: cancel() wakes whoever waits on them.
    asio::steady_timer writer_signal_;
    asio::steady_timer written_signal_;
    asio::steady_timer deadline_;
};

}  // namespace kestrum::tools::relay
