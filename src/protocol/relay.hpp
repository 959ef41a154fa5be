#pragma once

// Messages exchanged with the relay server, their framing on the relay stream, the UDP
// registration datagram, and the viewer's side of the pairing exchange.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <variant>
#include <vector>

#include "protocol/buf.hpp"
#include "protocol/identity.hpp"

namespace kestrum::protocol {

enum class Role : std::uint8_t { Host = 1, Viewer = 2 };

enum class RefuseReason : std::uint8_t {
    NotRegistered = 1,
    Offline = 2,
    Busy = 3,
    TooManyAttempts = 4,
    ResumeFailed = 5,
    Rejected = 6,
};

using PairingToken = std::array<std::uint8_t, 16>;

inline constexpr std::size_t kMaxFrameBody = 65536;
inline constexpr std::size_t kMaxDataPayload = 60000;
inline constexpr std::size_t kMaxRelayDatagram = 1200;
inline constexpr std::size_t kRelayFrameHeader = 4;

struct Hello {
    Role role;
    bool operator==(const Hello&) const = default;
};
struct HostChallenge {
    std::array<std::uint8_t, 32> challenge;
    bool operator==(const HostChallenge&) const = default;
};
struct HostRegister {
    PublicKey public_key;
    Signature signature;
    bool operator==(const HostRegister&) const = default;
};
struct HostRegistered {
    std::uint64_t host_id;
    bool operator==(const HostRegistered&) const = default;
};
struct HostResume {
    std::uint64_t host_id;
    PublicKey public_key;
    Signature signature;
    bool operator==(const HostResume&) const = default;
};
struct PairEnd {
    bool operator==(const PairEnd&) const = default;
};
struct Connect {
    std::uint64_t host_id;
    bool operator==(const Connect&) const = default;
};
struct Accepted {
    bool operator==(const Accepted&) const = default;
};
struct Paired {
    PairingToken token;
    bool operator==(const Paired&) const = default;
};
struct Refused {
    RefuseReason reason;
    bool operator==(const Refused&) const = default;
};
struct Data {
    Bytes payload;
    bool operator==(const Data&) const = default;
};

// The alternatives' order gives the tags: Hello is 1, Data is 11.
using RelayMessage = std::variant<Hello, HostChallenge, HostRegister, HostRegistered, HostResume,
                                  PairEnd, Connect, Accepted, Paired, Refused, Data>;

// The tag byte followed by the kind's fields. Invalid for a host ID outside the ten-digit
// range or a Data payload above kMaxDataPayload.
std::expected<Bytes, WireError> encode_relay_body(const RelayMessage& message);
// The body prefixed by its length as 32-bit big-endian.
std::expected<Bytes, WireError> encode_relay_frame(const RelayMessage& message);
// The same framing for a body already encoded (the host side's extensions use it too).
Bytes frame_relay_body(ByteView body);
// Exactly one body; bytes left over are Invalid.
std::expected<RelayMessage, WireError> decode_relay_body(ByteView body);

// Cuts the relay stream into messages. It never buffers more than one incomplete frame
// (at most kRelayFrameHeader + kMaxFrameBody bytes), however large the chunks fed to it.
// Once a call has failed, every later call fails with the same error.
class RelayDecoder {
  public:
    std::expected<std::vector<RelayMessage>, WireError> feed(ByteView chunk);

  private:
    std::expected<void, WireError> consume(ByteView& chunk, std::vector<RelayMessage>& out);

    Bytes pending_;
    std::optional<WireError> failed_;
};

// The pairing token followed by the payload, at most kMaxRelayDatagram bytes in all.
std::expected<Bytes, WireError> encode_udp_datagram(const PairingToken& token, ByteView payload);

// What the viewer's relay exchange makes of one received message.
struct AwaitMore {
    bool operator==(const AwaitMore&) const = default;
};
struct PairingDone {  // register the token over UDP; Data follows
    PairingToken token;
    bool operator==(const PairingDone&) const = default;
};
struct DataArrived {  // for the session
    Bytes payload;
    bool operator==(const DataArrived&) const = default;
};
struct RefusedByRelay {  // the exchange has ended
    RefuseReason reason;
    bool operator==(const RefusedByRelay&) const = default;
};
struct ProtocolViolation {  // the exchange has ended
    bool operator==(const ProtocolViolation&) const = default;
};
using ExchangeOutcome =
    std::variant<AwaitMore, PairingDone, DataArrived, RefusedByRelay, ProtocolViolation>;

// The viewer's side of joining a host through the relay: Hello and Connect go out, Accepted
// and then Paired are expected back, after which only Data (or a late Refused) may arrive.
class ViewerRelayExchange {
  public:
    enum class State : std::uint8_t { Start, WaitingForAnswer, WaitingForPairing, Paired, Ended };

    // The Hello and Connect frames, back to back, to write to a freshly opened stream.
    // Invalid for a host ID outside the ten-digit range or when already started.
    std::expected<Bytes, WireError> start(std::uint64_t host_id);

    // Before start and after the exchange has ended every message is a violation.
    ExchangeOutcome on_message(RelayMessage message);

    State state() const { return state_; }
    // The token from Paired, once it has arrived.
    const std::optional<PairingToken>& token() const { return token_; }

  private:
    ExchangeOutcome end(ExchangeOutcome outcome);

    State state_ = State::Start;
    std::optional<PairingToken> token_;
};

}  // namespace kestrum::protocol
