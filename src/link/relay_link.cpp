/*
 * Turns a byte stream into relay messages and back, and drives the viewer's exchange with the
 * relay up to a registered UDP socket. connect_relay opens the stream, splits it into two halves
 * that share one ByteStream and hands them to join_host, which sends the opening frames, feeds the
 * replies to a ViewerRelayExchange until a pairing token comes out, and then sets up UDP. Incoming
 * bytes pass through the reader's decoder into its queue and leave through recv_message; outgoing
 * messages are encoded in send_message and written by send_frames. Failures come back as LinkError
 * values, with system errors translated by io_error.
 */
#include "link/relay_link.hpp"
#include "link/use_result.hpp"

// GCC 12 mistakes the recycling allocator of Asio's coroutine frames for a new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/buffer.hpp>
#include <asio/socket_base.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#if defined(__linux__)
#include <sys/socket.h>
#endif

#include <algorithm>
#include <climits>

namespace kestrum::link {
namespace {

// Takes one message off the reader whatever its kind, so a message of the wrong kind is consumed
// and a later call does not see it again. Messages queued behind it stay in the reader.
template <typename Kind>
asio::awaitable<std::expected<Kind, LinkError>> recv_expected(RelayReader& reader) {
    auto message = co_await recv_message(reader);
    if (!message) {
        co_return std::unexpected(message.error());
    }
    if (auto* wanted = std::get_if<Kind>(&*message)) {
        co_return std::move(*wanted);
    }
    if (const auto* refused = std::get_if<protocol::Refused>(&*message)) {
        co_return std::unexpected(LinkError::refused(refused->reason));
    }
    co_return std::unexpected(LinkError::protocol());
}

// The socket is IPv4, so relay_udp has to be an IPv4 endpoint. token is held by reference and must
// outlive the operation; join_host awaits it with a token of its own frame.
asio::awaitable<std::expected<std::shared_ptr<asio::ip::udp::socket>, LinkError>> register_udp(
    const protocol::PairingToken& token, asio::ip::udp::endpoint relay_udp) {
    auto socket = std::make_shared<asio::ip::udp::socket>(co_await asio::this_coro::executor);
    std::error_code error;
    socket->open(asio::ip::udp::v4(), error);
    // Port 0 lets the system pick a free port. The bind is skipped after a failed open, so the
    // check below reports whichever step failed first.
    if (!error) {
        socket->bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0), error);
    }
    if (error) {
        co_return std::unexpected(io_error(error));
    }
    // The result is not looked at: a smaller buffer than asked for is no reason to fail. This
    // comes before the registration, so the buffer is already enlarged when the relay first learns
    // this socket's address.
    enlarge_socket_buffers(*socket, kUdpReceiveBuffer);
    auto sent = co_await send_udp_registration(*socket, token, relay_udp);
    if (!sent) {
        co_return std::unexpected(sent.error());
    }
    co_return socket;
}

}  // namespace

namespace {

template <typename Option>
void enlarge_buffer(asio::ip::udp::socket& socket, int bytes, [[maybe_unused]] int forced) {
    std::error_code error;
    socket.set_option(Option(bytes), error);
#if defined(__linux__)
    // An ordinary user gets at most net.core.[rw]mem_max; a privileged one may go past it.
    Option granted;
    // The size is read back because the system may cap a request without reporting an error. The
    // call also replaces any error from set_option. With 4194304 bytes wanted and 212992 read
    // back, the forced option is tried; with 4194304 or more read back, it is not.
    socket.get_option(granted, error);
    if (!error && granted.value() < bytes) {
        (void)::setsockopt(socket.native_handle(), SOL_SOCKET, forced, &bytes, sizeof bytes);
    }
#endif
}

}  // namespace

std::size_t enlarge_socket_buffers(asio::ip::udp::socket& socket, std::size_t wanted,
                                   SocketBuffers which) {
    // Socket options take an int, so a larger request is capped at INT_MAX instead of wrapping to
    // a negative size.
    const int bytes = static_cast<int>(std::min<std::size_t>(wanted, INT_MAX));
#if defined(__linux__)
    constexpr int kForcedReceive = SO_RCVBUFFORCE;
    constexpr int kForcedSend = SO_SNDBUFFORCE;
#else
    // Placeholders that reach no system call: enlarge_buffer uses its forced argument in the Linux
    // branch alone.
    constexpr int kForcedReceive = 0;
    constexpr int kForcedSend = 0;
#endif
    enlarge_buffer<asio::socket_base::receive_buffer_size>(socket, bytes, kForcedReceive);
    if (which == SocketBuffers::ReceiveAndSend) {
        enlarge_buffer<asio::socket_base::send_buffer_size>(socket, bytes, kForcedSend);
    }
    // Only the receive buffer is reported, even when the send buffer was enlarged as well.
    std::error_code error;
    asio::socket_base::receive_buffer_size result;
    socket.get_option(result, error);
    return error ? 0 : static_cast<std::size_t>(result.value());
}

// The read buffer lives on the heap, so moving a reader moves a pointer and not 8192 bytes. A
// moved-from reader has neither stream nor buffer and must not be read from.
RelayReader::RelayReader(std::shared_ptr<ByteStream> stream)
    : stream_(std::move(stream)),
      buffer_(std::make_unique<std::array<std::uint8_t, kReadSize>>()) {}

RelayWriter::RelayWriter(std::shared_ptr<ByteStream> stream) : stream_(std::move(stream)) {}

void RelayWriter::close() {
    stream_->close();
}

// Both halves own the stream jointly, so it stays alive until the last of them is gone.
std::pair<RelayReader, RelayWriter> split_relay_stream(std::shared_ptr<ByteStream> stream) {
    return {RelayReader(stream), RelayWriter(stream)};
}

asio::awaitable<std::expected<std::pair<RelayReader, RelayWriter>, LinkError>> open_relay_stream(
    asio::ip::tcp::endpoint relay, const TlsTrust& trust, TimeLimits limits) {
    auto stream = co_await open_client_stream(relay, trust, limits);
    if (!stream) {
        co_return std::unexpected(stream.error());
    }
    co_return split_relay_stream(std::move(*stream));
}

// Calls on one reader must not overlap, since they share its queue, decoder and buffer, and the
// stream allows one outstanding read.
asio::awaitable<std::expected<RelayMessage, LinkError>> recv_message(RelayReader& reader) {
    // A read may end in the middle of a frame and complete no message, in which case the loop
    // reads again. If one read completes three messages, this call returns the first and the next
    // two calls return the others without reading. As a read happens only with an empty queue, a
    // read error cannot hide messages decoded earlier.
    while (reader.queue_.empty()) {
        auto [error, length] = co_await reader.stream_->read_some(asio::buffer(*reader.buffer_));
        if (error) {
            co_return std::unexpected(io_error(error));
        }
        auto messages = reader.decoder_.feed(protocol::ByteView(reader.buffer_->data(), length));
        if (!messages) {
            co_return std::unexpected(LinkError::protocol());
        }
        for (auto& message : *messages) {
            reader.queue_.push_back(std::move(message));
        }
    }
    RelayMessage next = std::move(reader.queue_.front());
    reader.queue_.pop_front();
    co_return next;
}

asio::awaitable<std::expected<void, LinkError>> send_message(RelayWriter& writer,
                                                             const RelayMessage& message) {
    // The encoded frame is kept in this coroutine until send_frames completes, because the write
    // refers to its bytes without copying them.
    const auto frame = protocol::encode_relay_frame(message);
    if (!frame) {
        co_return std::unexpected(LinkError::protocol());
    }
    auto sent = co_await send_frames(writer, *frame);
    co_return sent;
}

// After an error some of the bytes may already have been sent, so the stream cannot be taken up
// again at a frame boundary.
asio::awaitable<std::expected<void, LinkError>> send_frames(RelayWriter& writer,
                                                            protocol::ByteView frames) {
    if (auto error =
            co_await writer.stream_->write_all(asio::buffer(frames.data(), frames.size()))) {
        co_return std::unexpected(io_error(error));
    }
    co_return std::expected<void, LinkError>{};
}

asio::awaitable<std::expected<protocol::Bytes, LinkError>> recv_data(RelayReader& reader) {
    auto data = co_await recv_expected<protocol::Data>(reader);
    if (!data) {
        co_return std::unexpected(data.error());
    }
    co_return std::move(data->payload);
}

// The payload is copied when the coroutine first runs, not when it is called, so the view must
// still be valid then.
asio::awaitable<std::expected<void, LinkError>> send_data(RelayWriter& writer,
                                                          protocol::ByteView payload) {
    // A named message, not a temporary: GCC 12 destroys a temporary bound to a reference
    // parameter inside a co_await expression twice.
    const RelayMessage message = protocol::Data{protocol::Bytes(payload.begin(), payload.end())};
    auto sent = co_await send_message(writer, message);
    co_return sent;
}

asio::awaitable<std::expected<RelayLink, LinkError>> connect_relay(const RelaySettings& relay,
                                                                   std::uint64_t host_id,
                                                                   TimeLimits limits) {
    // With this copy, the settings need to outlive only the opening of the stream, which uses
    // relay.tls by reference, and not the longer exchange after it.
    const auto relay_udp = relay.relay_udp;
    auto halves = co_await open_relay_stream(relay.relay, relay.tls, limits);
    if (!halves) {
        co_return std::unexpected(halves.error());
    }
    // These are references into halves, which lives in this frame until join_host is done. On
    // failure the halves are destroyed here and let go of the stream.
    auto& [reader, writer] = *halves;
    auto link = co_await join_host(reader, writer, host_id, relay_udp);
    co_return link;
}

// The reader and writer are moved from only in the final return, so after a failure the caller
// still holds both.
asio::awaitable<std::expected<RelayLink, LinkError>> join_host(RelayReader& reader,
                                                               RelayWriter& writer,
                                                               std::uint64_t host_id,
                                                               asio::ip::udp::endpoint relay_udp) {
    protocol::ViewerRelayExchange exchange;
    const auto opening = exchange.start(host_id);
    if (!opening) {
        // Only Connect can fail to encode (a host ID out of range): the relay still sees the
        // Hello, and nothing after it.
        const RelayMessage hello = protocol::Hello{protocol::Role::Viewer};
        if (auto sent = co_await send_message(writer, hello); !sent) {
            co_return std::unexpected(sent.error());
        }
        co_return std::unexpected(LinkError::protocol());
    }
    if (auto sent = co_await send_frames(writer, *opening); !sent) {
        co_return std::unexpected(sent.error());
    }
    std::optional<protocol::PairingToken> token;
    // Each turn handles one message. AwaitMore matches none of the branches and leaves the token
    // empty, so the loop reads on; an outcome that is none of the three named here ends the
    // exchange as Protocol.
    while (!token) {
        auto message = co_await recv_message(reader);
        if (!message) {
            co_return std::unexpected(message.error());
        }
        auto outcome = exchange.on_message(std::move(*message));
        if (const auto* done = std::get_if<protocol::PairingDone>(&outcome)) {
            token = done->token;
        } else if (const auto* refused = std::get_if<protocol::RefusedByRelay>(&outcome)) {
            co_return std::unexpected(LinkError::refused(refused->reason));
        } else if (!std::holds_alternative<protocol::AwaitMore>(outcome)) {
            co_return std::unexpected(LinkError::protocol());
        }
    }
    // UDP has to wait for the pairing, because the registration datagram carries the token.
    auto udp_socket = co_await register_udp(*token, relay_udp);
    if (!udp_socket) {
        co_return std::unexpected(udp_socket.error());
    }
    // Messages that arrived in the same read as the last pairing message are still in the reader's
    // queue and move into the link with it, so they are not lost.
    co_return RelayLink{std::move(reader), std::move(writer), std::move(*udp_socket), *token,
                        relay_udp};
}

// Success means that the system accepted the datagram, not that the relay received it.
asio::awaitable<std::expected<void, LinkError>> send_udp_registration(
    asio::ip::udp::socket& socket, const protocol::PairingToken& token,
    asio::ip::udp::endpoint relay_udp) {
    const auto datagram = protocol::encode_udp_datagram(token, {});
    if (!datagram) {
        co_return std::unexpected(LinkError::protocol());
    }
    std::error_code error;
    std::tie(error, std::ignore) =
        co_await socket.async_send_to(asio::buffer(*datagram), relay_udp, use_result);
    if (error) {
        co_return std::unexpected(io_error(error));
    }
    co_return std::expected<void, LinkError>{};
}

}  // namespace kestrum::link
