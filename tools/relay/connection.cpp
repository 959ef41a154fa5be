#include "relay/connection.hpp"

#include "relay/use_result.hpp"

#include <sstream>

namespace kestrum::tools::relay {

namespace {

std::string describe(asio::ip::tcp::socket& socket) {
    std::error_code error;
    auto endpoint = socket.remote_endpoint(error);
    if (error) {
        return "?";
    }
    std::ostringstream text;
    text << endpoint;
    return text.str();
}

asio::ip::address remote_address(asio::ip::tcp::socket& socket) {
    std::error_code error;
    auto endpoint = socket.remote_endpoint(error);
    return error ? asio::ip::address() : endpoint.address();
}

}  // namespace

Connection::Connection(PeerStream stream, std::uint64_t serial, const EventLog& log,
                       ConnectionGauges& gauges)
    : stream_(std::move(stream)),
      serial_(serial),
      peer_(describe(stream_.socket())),
      address_(remote_address(stream_.socket())),
      log_(log),
      gauges_(gauges),
      writer_signal_(stream_.socket().get_executor(), asio::steady_timer::time_point::max()),
      written_signal_(stream_.socket().get_executor(), asio::steady_timer::time_point::max()),
      deadline_(stream_.socket().get_executor()) {
    ++gauges_.open_connections;
}

Connection::~Connection() {
    --gauges_.open_connections;
}

void Connection::start() {
    asio::co_spawn(
        stream_.socket().get_executor(), [self = shared_from_this()] { return self->run_writer(); },
        asio::detached);
}

asio::awaitable<void> Connection::wait(asio::steady_timer& signal) {
    co_await signal.async_wait(use_result);
}

asio::awaitable<std::expected<protocol::RelayMessage, ReadEnd>> Connection::next_message() {
    while (pending_.empty()) {
        if (state_ == State::Closed) {
            co_return std::unexpected(ReadEnd::Closed);
        }
        auto [error, size] = co_await stream_.read_some(asio::buffer(read_buffer_));
        if (error) {
            co_return std::unexpected(ReadEnd::Closed);
        }
        auto messages = decoder_.feed(protocol::ByteView(read_buffer_.data(), size));
        if (!messages) {
            co_return std::unexpected(ReadEnd::Malformed);
        }
        for (auto& message : *messages) {
            pending_.push_back(std::move(message));
        }
    }
    auto message = std::move(pending_.front());
    pending_.pop_front();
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
    while (queued_bytes_ > peak &&
           !gauges_.peak_queued_bytes.compare_exchange_weak(peak, queued_bytes_)) {
    }
    wake(writer_signal_);
    return true;
}

bool Connection::send(const protocol::RelayMessage& message) {
    auto frame = protocol::encode_relay_frame(message);
    if (!frame) {
        return false;
    }
    return enqueue(std::move(*frame));
}

asio::awaitable<bool> Connection::forward(protocol::Bytes frame) {
    if (!enqueue(std::move(frame))) {
        co_return false;
    }
    const std::uint64_t mine = frames_queued_;
    while (frames_written_ < mine && state_ != State::Closed) {
        co_await wait(written_signal_);
    }
    co_return frames_written_ >= mine;
}

asio::awaitable<void> Connection::run_writer() {
    auto self = shared_from_this();
    while (state_ != State::Closed) {
        if (outbox_.empty()) {
            if (state_ == State::Closing) {
                stream_.shutdown_send();
                break;
            }
            co_await wait(writer_signal_);
            continue;
        }
        // The front stays in place while it is written: the deque never moves its elements
        // when others are appended, and only this task removes them.
        auto error = co_await stream_.write_all(asio::buffer(outbox_.front()));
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
    arm_deadline(linger, {});
}

void Connection::abort() {
    if (state_ == State::Closed) {
        return;
    }
    state_ = State::Closed;
    stream_.close();
    deadline_.cancel();
    wake(writer_signal_);
    wake(written_signal_);
}

asio::awaitable<void> Connection::drain() {
    while (state_ != State::Closed) {
        auto [error, size] = co_await stream_.read_some(asio::buffer(read_buffer_));
        if (error) {
            break;
        }
    }
    abort();
}

void Connection::arm_deadline(std::chrono::milliseconds limit, std::string what) {
    deadline_.expires_after(limit);
    deadline_.async_wait([weak = weak_from_this(), what = std::move(what)](std::error_code error) {
        auto self = weak.lock();
        if (error || !self || self->state_ == State::Closed) {
            return;
        }
        if (!what.empty()) {
            self->log_.write("timeout conn=" + std::to_string(self->serial_) +
                             " peer=" + self->peer_ + " waiting for " + what);
        }
        self->abort();
    });
}

void Connection::disarm_deadline() {
    deadline_.cancel();
}

}  // namespace kestrum::tools::relay
