/*
 * Plays a list of steps against the one TCP or TLS connection it accepts, as a coroutine that the
 * constructor starts on the caller's io_context. Stream bytes pass through read_more, which logs
 * them raw, decodes them and queues the messages for the steps to take one by one. A step that
 * throws a standard exception ends the script and leaves its text as the failure. UDP runs apart
 * from the script: datagrams wait in the socket until a caller takes them or wants to send, and
 * the latest sender becomes the address for replies.
 */
#include "support/fake_relay.hpp"
#include "link/use_result.hpp"

#include <stdexcept>
#include <utility>

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>

#include "link/connect.hpp"

namespace kestrum::testing {
namespace {

using link::use_result;

// Joins the encoded frames into one buffer, so that send needs a single write; an empty list gives
// no bytes.
protocol::Bytes frames_of(const std::vector<protocol::RelayMessage>& messages) {
    protocol::Bytes bytes;
    for (const auto& message : messages) {
        auto frame = protocol::encode_relay_frame(message);
        if (!frame) {
            throw std::runtime_error("fake relay: message cannot be encoded");
        }
        bytes.insert(bytes.end(), frame->begin(), frame->end());
    }
    return bytes;
}

}  // namespace

RelayPeer::RelayPeer(std::shared_ptr<link::ByteStream> stream) : stream_(std::move(stream)) {}

asio::awaitable<bool> RelayPeer::read_more() {
    std::array<std::uint8_t, 4096> buffer;
    auto [error, length] = co_await stream_->read_some(asio::buffer(buffer));
    if (error) {
        co_return false;
    }
    // Logged before decoding, so bytes that fail to decode still show up in received_bytes().
    received_bytes_.insert(received_bytes_.end(), buffer.begin(), buffer.begin() + length);
    auto messages = decoder_.feed(protocol::ByteView(buffer.data(), length));
    if (!messages) {
        throw std::runtime_error("fake relay: the client sent bytes that do not decode");
    }
    // One read can complete several messages or none; each is copied into the lasting record
    // first, then moved into the queue that receive() empties.
    for (auto& message : *messages) {
        received_.push_back(message);
        pending_.push_back(std::move(message));
    }
    co_return true;
}

asio::awaitable<protocol::RelayMessage> RelayPeer::receive() {
    // Leftovers of an earlier read are handed out before the stream is touched again.
    while (pending_.empty()) {
        const bool more = co_await read_more();
        if (!more) {
            throw std::runtime_error("fake relay: the client closed the stream");
        }
    }
    auto message = std::move(pending_.front());
    pending_.erase(pending_.begin());
    co_return message;
}

asio::awaitable<void> RelayPeer::send(const std::vector<protocol::RelayMessage>& messages) {
    const auto bytes = frames_of(messages);
    co_await send_bytes(bytes);
}

asio::awaitable<void> RelayPeer::send_bytes(const protocol::Bytes& bytes) {
    if (auto error = co_await stream_->write_all(asio::buffer(bytes))) {
        throw std::runtime_error("fake relay: write failed: " + error.message());
    }
}

// Bytes that do not decode still throw here, since read_more decodes them as it does for
// receive().
asio::awaitable<void> RelayPeer::drain() {
    for (;;) {
        const bool more = co_await read_more();
        if (!more) {
            break;
        }
    }
}

void RelayPeer::close() {
    stream_->close();
}

// Port 0 lets the system pick free ports, which the endpoint methods then report. Both sockets are
// bound before the coroutine starts, so a client may connect as soon as the constructor returns,
// though it is accepted only once io runs.
FakeRelay::FakeRelay(asio::io_context& io, std::vector<RelayStep> script,
                     std::shared_ptr<asio::ssl::context> tls)
    : acceptor_(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
      udp_(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)),
      tls_(std::move(tls)) {
    udp_.non_blocking(true);
    // The coroutine and this handler both use the object, so it must outlive any further running
    // of io while the script is unfinished.
    asio::co_spawn(io, serve(std::move(script)), [this](std::exception_ptr error) {
        if (error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                failure_ = e.what();
            }
            // No peer exists yet if accepting the connection or its TLS handshake failed.
            if (peer_) {
                peer_->close();  // the client sees the end of the stream instead of waiting
            }
        }
        finished_ = true;
    });
}

asio::ip::tcp::endpoint FakeRelay::tcp_endpoint() const {
    return acceptor_.local_endpoint();
}
asio::ip::udp::endpoint FakeRelay::udp_endpoint() const {
    return udp_.local_endpoint();
}

const std::vector<protocol::RelayMessage>& FakeRelay::received() const {
    // An empty fallback with static lifetime, so a reference can be returned before there is a
    // connection.
    static const std::vector<protocol::RelayMessage> none;
    return peer_ ? peer_->received() : none;
}

const protocol::Bytes& FakeRelay::received_bytes() const {
    static const protocol::Bytes none;
    return peer_ ? peer_->received_bytes() : none;
}

std::vector<protocol::Bytes> FakeRelay::take_datagrams() {
    read_datagrams();
    return std::exchange(unread_, {});
}

bool FakeRelay::send_to_client(const protocol::Bytes& datagram) {
    // Reading first makes the newest datagram decide the destination; what is read stays in
    // unread_ for take_datagrams().
    read_datagrams();
    if (!client_udp_) {
        return false;
    }
    std::error_code error;
    udp_.send_to(asio::buffer(datagram), *client_udp_, 0, error);
    return !error;
}

void FakeRelay::read_datagrams() {
    // The socket is non-blocking, so having nothing left to read comes back as an error and ends
    // the loop.
    while (true) {
        std::array<std::uint8_t, 2048> buffer;
        asio::ip::udp::endpoint sender;
        std::error_code error;
        const auto length = udp_.receive_from(asio::buffer(buffer), sender, 0, error);
        if (error) {
            return;
        }
        unread_.emplace_back(buffer.begin(), buffer.begin() + length);
        client_udp_ = sender;
    }
}

asio::awaitable<void> FakeRelay::serve(std::vector<RelayStep> script) {
    auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
    std::shared_ptr<link::ByteStream> stream;
    if (tls_) {
        auto accepted = co_await link::accept_tls_stream(std::move(socket), tls_);
        if (!accepted) {
            throw std::runtime_error("fake relay: TLS handshake failed");
        }
        stream = std::move(*accepted);
    } else {
        stream = std::make_shared<link::ByteStream>(std::move(socket));
    }
    peer_ = std::make_unique<RelayPeer>(std::move(stream));
    for (auto& step : script) {
        if (auto* receive = std::get_if<ReceiveMessages>(&step)) {
            for (std::size_t i = 0; i < receive->count; ++i) {
                co_await peer_->receive();
            }
        } else if (auto* send = std::get_if<SendMessages>(&step)) {
            co_await peer_->send(send->messages);
        } else if (auto* bytes = std::get_if<SendBytes>(&step)) {
            co_await peer_->send_bytes(bytes->bytes);
        } else if (std::holds_alternative<CloseStream>(step)) {
            peer_->close();
            // Steps after a CloseStream are not played, and the drain below is skipped.
            co_return;
        } else {
            // Play is the one alternative left. The step stays in this coroutine's own script,
            // which keeps the captures of a coroutine lambda alive while it is suspended.
            co_await std::get<Play>(step).play(*peer_);
        }
    }
    co_await peer_->drain();
    peer_->close();
}

}  // namespace kestrum::testing
