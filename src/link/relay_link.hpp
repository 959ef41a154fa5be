#pragma once

// The viewer's connection to the relay: the relay stream split into a reader and a writer,
// relay messages over it, and connect_relay, which ends with a paired connection whose UDP
// media path is registered.

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "link/connect.hpp"
#include "link/error.hpp"
#include "link/stream.hpp"
#include "protocol/relay.hpp"

namespace kestrum::link {

using protocol::RelayMessage;

// The read half of a relay stream. Frames are cut out of reads of at most 8192 bytes; messages
// that arrive together are queued and handed out one by one without another read.
class RelayReader {
  public:
    static constexpr std::size_t kReadSize = 8192;

    explicit RelayReader(std::shared_ptr<ByteStream> stream);
    RelayReader(RelayReader&&) noexcept = default;
    RelayReader& operator=(RelayReader&&) noexcept = default;

  private:
    friend asio::awaitable<std::expected<RelayMessage, LinkError>> recv_message(RelayReader&);

    std::shared_ptr<ByteStream> stream_;
    protocol::RelayDecoder decoder_;
    std::deque<RelayMessage> queue_;
    std::unique_ptr<std::array<std::uint8_t, kReadSize>> buffer_;
};

// The write half of the same stream; writes through it and other writers of the stream never
// interleave.
class RelayWriter {
  public:
    explicit RelayWriter(std::shared_ptr<ByteStream> stream);
    RelayWriter(RelayWriter&&) noexcept = default;
    RelayWriter& operator=(RelayWriter&&) noexcept = default;

    // Ends the connection for both halves; a read in progress fails.
    void close();

  private:
    friend asio::awaitable<std::expected<void, LinkError>> send_message(RelayWriter&,
                                                                        const RelayMessage&);
    friend asio::awaitable<std::expected<void, LinkError>> send_frames(RelayWriter&,
                                                                       protocol::ByteView);

    std::shared_ptr<ByteStream> stream_;
};

std::pair<RelayReader, RelayWriter> split_relay_stream(std::shared_ptr<ByteStream> stream);

// Plain TCP to a loopback relay, TLS otherwise (see open_client_stream).
asio::awaitable<std::expected<std::pair<RelayReader, RelayWriter>, LinkError>> open_relay_stream(
    asio::ip::tcp::endpoint relay, const TlsTrust& trust, TimeLimits limits = {});

// The next message; a closed stream is Io with IoKind::UnexpectedEof, bytes that do not decode
// are Protocol.
asio::awaitable<std::expected<RelayMessage, LinkError>> recv_message(RelayReader& reader);

// One frame; a message that cannot be encoded is Protocol and nothing is written.
asio::awaitable<std::expected<void, LinkError>> send_message(RelayWriter& writer,
                                                             const RelayMessage& message);

// Relay frames already encoded, written as they are. They must stay valid until the operation
// completes.
asio::awaitable<std::expected<void, LinkError>> send_frames(RelayWriter& writer,
                                                            protocol::ByteView frames);

// The payload of the next message, which must be Data; Refused gives Refused with its reason,
// any other kind Protocol.
asio::awaitable<std::expected<protocol::Bytes, LinkError>> recv_data(RelayReader& reader);

// The bytes as one Data message. They must stay valid until the operation completes.
asio::awaitable<std::expected<void, LinkError>> send_data(RelayWriter& writer,
                                                          protocol::ByteView payload);

struct RelayLink {
    RelayReader reader;
    RelayWriter writer;
    // Bound to 0.0.0.0:0 and registered with the relay; shared with the UDP receiving task.
    std::shared_ptr<asio::ip::udp::socket> udp_socket;
    protocol::PairingToken pairing_token;
    asio::ip::udp::endpoint relay_udp_address;
};

// The receive buffer asked for on the media socket: a 1920x1080 key frame arrives faster than
// the pump decodes it, and the system's default (about 208 KiB on Linux) does not hold one.
inline constexpr std::size_t kUdpReceiveBuffer = 4 * 1024 * 1024;

// What the relay's and the host's media sockets ask for, both ways: a few hundred milliseconds
// of media at full rate, so that a burst (or a flood of junk at the relay) does not push the
// media out.
inline constexpr std::size_t kMediaSocketBuffer = 8 * 1024 * 1024;

enum class SocketBuffers { Receive, ReceiveAndSend };

// Asks for buffers of `wanted` bytes and settles for what the system grants (on Linux past
// net.core.[rw]mem_max where the process is privileged); gives the receive buffer size the
// system reports afterwards (Linux reports twice the usable size), 0 when it cannot be read.
std::size_t enlarge_socket_buffers(asio::ip::udp::socket& socket, std::size_t wanted,
                                   SocketBuffers which = SocketBuffers::Receive);

// Opens the relay stream and runs the viewer's relay exchange on it (join_host).
asio::awaitable<std::expected<RelayLink, LinkError>> connect_relay(const RelaySettings& relay,
                                                                   std::uint64_t host_id,
                                                                   TimeLimits limits = {});

// The viewer's relay exchange on an open relay stream: asks the relay to join the host, waits
// (without a limit of its own) for Accepted and then Paired, and registers the UDP media path
// with one datagram (send_udp_registration). On success both halves move into the link. A
// caller that bounds the wait closes the stream, which fails the exchange with Io.
asio::awaitable<std::expected<RelayLink, LinkError>> join_host(RelayReader& reader,
                                                               RelayWriter& writer,
                                                               std::uint64_t host_id,
                                                               asio::ip::udp::endpoint relay_udp);

// Sends the datagram that registers the link's UDP socket with the relay: the pairing token with
// an empty payload. connect_relay sends it once; a session that has received no datagram yet
// sends it again, since the first may have been lost. The relay keeps the first registration
// that reaches it and ignores the others.
asio::awaitable<std::expected<void, LinkError>> send_udp_registration(
    asio::ip::udp::socket& socket, const protocol::PairingToken& token,
    asio::ip::udp::endpoint relay_udp);

}  // namespace kestrum::link
