#pragma once

// The relay stream as the relay and its hosts speak it: every relay message, plus the
// messages a host and the relay exchange once the host has opened with HostHello instead of
// Hello{Host}. A host that opens with Hello{Host} never sees any of them, and viewers never
// do; their tags (12 to 14) follow the relay messages' eleven.
//
//   12 HostHello    version (u8, 1 or 2)                 host to relay, first message; from
//                                                        version 2 on, the relay's answer
//   13 Keepalive    none                                 host to relay, answered in kind
//   14 PairedFrom   token (16), family (u8: 4 or 6),     relay to host, instead of Paired
//                   address (4 or 16), port (u16)

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <variant>
#include <vector>

#include "protocol/relay.hpp"

namespace kestrum::protocol {

inline constexpr std::uint8_t kHostProtocolVersion = 2;
// From this version on the relay answers HostHello in kind, and passes a host's Refused on to
// the viewer it is paired with.
inline constexpr std::uint8_t kHostRefusalsVersion = 2;

struct HostHello {
    std::uint8_t version = kHostProtocolVersion;
    bool operator==(const HostHello&) const = default;
};
struct Keepalive {
    bool operator==(const Keepalive&) const = default;
};
// A viewer's source address as the relay saw it.
struct ViewerSource {
    bool v6 = false;
    std::array<std::uint8_t, 16> address{};  // the first 4 bytes for IPv4
    std::uint16_t port = 0;
    bool operator==(const ViewerSource&) const = default;
};
struct PairedFrom {
    PairingToken token;
    ViewerSource source;
    bool operator==(const PairedFrom&) const = default;
};

// The relay messages' alternatives in their order, then the host extensions: the index plus
// one is the tag.
using HostRelayMessage =
    std::variant<Hello, HostChallenge, HostRegister, HostRegistered, HostResume, PairEnd, Connect,
                 Accepted, Paired, Refused, Data, HostHello, Keepalive, PairedFrom>;

HostRelayMessage to_host_relay(RelayMessage message);
// The relay message itself, or nothing for a host extension.
std::optional<RelayMessage> to_relay(HostRelayMessage message);

std::expected<Bytes, WireError> encode_host_relay_body(const HostRelayMessage& message);
std::expected<Bytes, WireError> encode_host_relay_frame(const HostRelayMessage& message);
// Exactly one body; bytes left over are Invalid, a HostHello version 0 is Invalid.
std::expected<HostRelayMessage, WireError> decode_host_relay_body(ByteView body);

// Cuts the stream into messages like RelayDecoder, but hands out the messages completed
// before a bad frame together with the error, so nothing that arrived whole is lost.
class HostRelayDecoder {
  public:
    struct Result {
        std::vector<HostRelayMessage> messages;
        std::optional<WireError> error;  // once set, every later feed gives it again
    };

    Result feed(ByteView chunk);
    // Bytes of an incomplete frame waiting for the rest.
    std::size_t buffered() const { return pending_.size(); }

  private:
    Bytes pending_;
    std::optional<WireError> failed_;
};

}  // namespace kestrum::protocol
