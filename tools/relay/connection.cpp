/*
 * Runs one TCP or TLS connection as two coroutines: a reader that decodes frames into inbox_ and a
 * writer that sends outbox_ in order. start() sets up the stream and launches both; next_message
 * takes messages out, while send and forward queue frames. The tasks share plain fields without a
 * lock and signal each other through timers, so they must not run in parallel. state_ goes from
 * Open through Closing to Closed, or straight to Closed by abort().
 */
#include "relay/connection.hpp"

#include "link/use_result.hpp"

#include <sstream>

namespace kestrum::tools::relay {

using link::use_result;

namespace {

using Clock = std::chrono::steady_clock;

// The flat 8 bytes make a stream of empty messages fill the read-ahead too; 1000 bytes of Data
// count as 1008. Adding and removing must use this same measure, or inbox_bytes_ would drift.
std::size_t payload_size(const protocol::HostRelayMessage& message) {
    const auto* data = std::get_if<protocol::Data>(&message);
    return data ? data->payload.size() + 8 : 8;
}

}  // namespace

// The signal timers are set to the far end of the clock, so a wait on one ends by being woken, not
// by time. They take their executor from socket_, which must therefore be initialised first.
Connection::Connection(asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> tls,
                       std::uint64_t serial, common::EventLogger& log, ConnectionGauges& gauges,
                       std::chrono::milliseconds write_timeout)
    : socket_(std::move(socket)),
      tls_(std::move(tls)),
      serial_(serial),
      log_(log),
      gauges_(gauges),
      write_timeout_(write_timeout),
      inbox_signal_(socket_->get_executor(), Clock::time_point::max()),
      reader_signal_(socket_->get_executor(), Clock::time_point::max()),
      writer_signal_(socket_->get_executor(), Clock::time_point::max()),
      written_signal_(socket_->get_executor(), Clock::time_point::max()),
      deadline_(socket_->get_executor()),
      write_watch_(socket_->get_executor()) {
    std::error_code error;
    auto endpoint = socket_->remote_endpoint(error);
    if (!error) {
        std::ostringstream text;
        text << endpoint;
        peer_ = text.str();
        address_ = endpoint.address();
        port_ = endpoint.port();
    } else {
        peer_ = "?";
    }
    ++gauges_.open_connections;
}

Connection::~Connection() {
    --gauges_.open_connections;
}

// Follows the socket as start() moves it along, so that abort() can close it in the middle of a
// handshake.
asio::ip::tcp::socket* Connection::raw_socket() {
    if (stream_) {
        return &stream_->tcp_socket();
    }
    if (handshaking_) {
        return &handshaking_->next_layer();
    }
    return socket_ ? &*socket_ : nullptr;
}

asio::awaitable<std::error_code> Connection::start() {
    auto self = shared_from_this();
    if (tls_) {
        handshaking_ = std::make_unique<link::TlsSocket>(std::move(*socket_), *tls_);
        socket_.reset();
        auto [error] =
            co_await handshaking_->async_handshake(asio::ssl::stream_base::server, use_result);
        // abort() can run during the handshake. Checking the state as well keeps both tasks from
        // starting on a closed connection even if the handshake reported success.
        if (error || state_ == State::Closed) {
            co_return error ? error : asio::error::operation_aborted;
        }
        stream_.emplace(std::move(handshaking_), tls_);
    } else {
        stream_.emplace(std::move(*socket_));
        socket_.reset();
    }
    auto executor = stream_->tcp_socket().get_executor();
    asio::co_spawn(
        executor, [self] { return self->run_writer(); }, asio::detached);
    asio::co_spawn(
        executor, [self] { return self->run_reader(); }, asio::detached);
    co_return std::error_code{};
}

// Cancellation is an ordinary way to wake, so the error is dropped. Callers loop and test their
// condition again.
asio::awaitable<void> Connection::wait(asio::steady_timer& signal) {
    co_await signal.async_wait(use_result);
}

asio::awaitable<void> Connection::run_reader() {
    auto self = shared_from_this();
    while (state_ != State::Closed) {
        // Not reading lets TCP hold the peer back. One read may overshoot the mark, as the check
        // comes before it.
        if (inbox_bytes_ >= kReadAhead) {
            co_await wait(reader_signal_);
            continue;
        }
        auto [error, size] = co_await stream_->read_some(asio::buffer(read_buffer_));
        if (error) {
            break;
        }
        last_heard_ = Clock::now();
        if (read_end_) {
            continue;  // after a bad frame: read only to see the peer leave
        }
        auto fed = decoder_.feed(protocol::ByteView(read_buffer_.data(), size));
        for (auto& message : fed.messages) {
            inbox_bytes_ += payload_size(message);
            if (!std::holds_alternative<protocol::Data>(message)) {
                ++control_waiting_;
            }
            inbox_.push_back(std::move(message));
        }
        if (fed.error) {
            read_end_ = ReadEnd::Malformed;
        }
        wake(inbox_signal_);
        // Another connection may be inside forward() on behalf of this one. Waking it makes it
        // test again whether to stop waiting, so a control message is not held up behind a slow
        // receiver.
        if ((control_waiting_ > 0 || read_end_) && forward_waiter_) {
            wake(forward_waiter_->written_signal_);
        }
    }
    peer_gone_ = true;
    if (!read_end_) {
        read_end_ = ReadEnd::Closed;
    }
    wake(inbox_signal_);
    if (forward_waiter_) {
        wake(forward_waiter_->written_signal_);
    }
}

// Hands out what is buffered before reporting an end, so messages that arrived ahead of a bad
// frame or a close still get through.
asio::awaitable<std::expected<protocol::HostRelayMessage, ReadEnd>> Connection::next_message() {
    auto self = shared_from_this();
    while (inbox_.empty()) {
        if (read_end_) {
            co_return std::unexpected(*read_end_);
        }
        if (state_ == State::Closed || !stream_) {
            co_return std::unexpected(ReadEnd::Closed);
        }
        co_await wait(inbox_signal_);
    }
    auto message = std::move(inbox_.front());
    inbox_.pop_front();
    inbox_bytes_ -= payload_size(message);
    if (!std::holds_alternative<protocol::Data>(message)) {
        --control_waiting_;
    }
    wake(reader_signal_);
    co_return message;
}

bool Connection::enqueue(protocol::Bytes frame) {
    if (state_ != State::Open) {
        return false;
    }
    if (queued_bytes_ + frame.size() > kMaxQueuedBytes) {
        log_.write("drop conn=" + std::to_string(serial_) + " peer=" + peer_ +
                   " (not reading its messages)");
        abort();
        return false;
    }
    queued_bytes_ += frame.size();
    outbox_.push_back(std::move(frame));
    ++frames_queued_;
    std::size_t peak = gauges_.peak_queued_bytes.load();
    // A failed exchange reloads `peak`: if 900 is queued here and the gauge has meanwhile gone
    // from 700 to 1000, the loop ends without lowering it.
    while (queued_bytes_ > peak &&
           !gauges_.peak_queued_bytes.compare_exchange_weak(peak, queued_bytes_)) {
    }
    wake(writer_signal_);
    return true;
}

bool Connection::send(const protocol::HostRelayMessage& message) {
    auto frame = protocol::encode_host_relay_frame(message);
    if (!frame) {
        return false;
    }
    return enqueue(std::move(*frame));
}

// Waiting for the write paces the sender to this peer's speed. With 5 frames queued so far and 3
// written, the new one is number 6, and the wait ends when frames_written_ reaches 6. It ends
// early if the sender has control messages waiting; true then means only that the frame was queued
// and the connection is not closed.
asio::awaitable<bool> Connection::forward(protocol::Bytes frame, Connection& sender) {
    auto self = shared_from_this();
    if (!enqueue(std::move(frame))) {
        co_return false;
    }
    const std::uint64_t mine = frames_queued_;
    sender.forward_waiter_ = this;
    while (frames_written_ < mine && state_ != State::Closed && !sender.control_waiting()) {
        co_await wait(written_signal_);
    }
    sender.forward_waiter_ = nullptr;
    co_return state_ != State::Closed;
}

asio::awaitable<void> Connection::run_writer() {
    auto self = shared_from_this();
    while (state_ != State::Closed) {
        if (outbox_.empty()) {
            // The queue is empty here, so frames accepted before closing have been written. Only
            // the sending side is shut; reading goes on until the peer leaves.
            if (state_ == State::Closing) {
                std::error_code ignored;
                stream_->tcp_socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
                break;
            }
            co_await wait(writer_signal_);
            continue;
        }
        // A peer that takes nothing for the write time limit is gone as far as the relay is
        // concerned, whatever its TCP stack says.
        write_watch_.expires_after(write_timeout_);
        // The weak pointer keeps a pending timer from extending the connection's life.
        write_watch_.async_wait([weak = weak_from_this()](std::error_code error) {
            auto connection = weak.lock();
            if (error || !connection || connection->state_ == State::Closed) {
                return;
            }
            connection->log_.write("drop conn=" + std::to_string(connection->serial_) +
                                   " peer=" + connection->peer_ + " (not reading for " +
                                   std::to_string(connection->write_timeout_.count()) + " ms)");
            connection->abort();
        });
        // The front stays in place while it is written: the deque never moves its elements
        // when others are appended, and only this task removes them.
        auto error = co_await stream_->write_all(asio::buffer(outbox_.front()));
        write_watch_.cancel();
        if (error) {
            abort();
            break;
        }
        queued_bytes_ -= outbox_.front().size();
        outbox_.pop_front();
        ++frames_written_;
        wake(written_signal_);
    }
    outbox_.clear();
    queued_bytes_ = 0;
}

void Connection::close_after_flush(std::chrono::milliseconds linger) {
    if (state_ != State::Open) {
        return;
    }
    state_ = State::Closing;
    wake(writer_signal_);
    // The empty name makes this deadline end the connection without a log line.
    arm_deadline(linger, {});
}

void Connection::abort() {
    if (state_ == State::Closed) {
        return;
    }
    // Set before the close and the wakes, so that resuming tasks find Closed and leave their
    // loops.
    state_ = State::Closed;
    if (stream_) {
        stream_->close();
    } else if (auto* socket = raw_socket()) {
        std::error_code ignored;
        socket->close(ignored);
    }
    deadline_.cancel();
    write_watch_.cancel();
    // A task parked on one of these signals would otherwise stay suspended and keep the connection
    // alive through its `self`.
    wake(writer_signal_);
    wake(written_signal_);
    wake(inbox_signal_);
    wake(reader_signal_);
}

// Reads on and discards until the peer leaves or a deadline aborts. Closing with unread input
// could make TCP send a reset and cost the peer the last bytes sent to it.
asio::awaitable<void> Connection::drain() {
    auto self = shared_from_this();
    while (state_ != State::Closed && !peer_gone_) {
        if (inbox_.empty()) {
            co_await wait(inbox_signal_);
            continue;
        }
        (void)co_await next_message();
    }
    abort();
}

void Connection::arm_deadline(Clock::time_point when, std::string what) {
    // Moving the expiry cancels an earlier wait, whose handler then sees an error and returns, so
    // one deadline is in force at a time.
    deadline_.expires_at(when);
    deadline_.async_wait([weak = weak_from_this(), what = std::move(what)](std::error_code error) {
        auto self = weak.lock();
        if (error || !self || self->state_ == State::Closed) {
            return;
        }
        if (!what.empty()) {
            self->log_.write_from(self->address_.to_string(), "timeout",
                                  "timeout conn=" + std::to_string(self->serial_) +
                                      " peer=" + self->peer_ + " waiting for " + what);
        }
        self->abort();
    });
}

void Connection::disarm_deadline() {
    deadline_.cancel();
}

}  // namespace kestrum::tools::relay
