/*
 * Converts relay messages to and from stream bytes and steps the viewer through pairing. Encoding
 * goes from message to tagged body to length-prefixed frame. In the other direction RelayDecoder
 * takes stream chunks in order, cuts out the frames and passes each body to decode_relay_body,
 * which picks a field reader by tag. Tags come from the position in RelayMessage in both
 * directions, so reordering the alternatives changes the wire format. ViewerRelayExchange needs
 * start before on_message, and then takes decoded messages one at a time.
 */
#include "protocol/relay.hpp"

#include <algorithm>
#include <type_traits>

namespace kestrum::protocol {

namespace {

// Joins several lambdas into one callable, so std::visit selects by message type. An alternative
// without a lambda fails to compile.
template <typename... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <typename... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

constexpr std::uint8_t kFirstTag = 1;
// Follows the size of the variant: appending an alternative extends the accepted range by itself,
// while inserting one in the middle renumbers those after it.
constexpr std::uint8_t kLastTag = std::variant_size_v<RelayMessage>;

// Refused, for example, sits at index 9 and gets tag 10.
std::uint8_t tag_of(const RelayMessage& message) {
    return static_cast<std::uint8_t>(message.index() + kFirstTag);
}

// The ID read from the wire when it is one a host can have.
std::expected<std::uint64_t, WireError> valid_host_id(std::uint64_t host_id) {
    if (!is_valid_host_id(host_id)) {
        return std::unexpected(WireError::Invalid);
    }
    return host_id;
}

// Field readers, one per kind.
std::expected<RelayMessage, WireError> read_kind(Reader& reader, std::type_identity<Hello>) {
    KESTRUM_TRY(role, reader.read_u8());
    // Checked before the cast, so a decoded Hello holds one of the two named roles.
    if (role != static_cast<std::uint8_t>(Role::Host) &&
        role != static_cast<std::uint8_t>(Role::Viewer)) {
        return std::unexpected(WireError::UnknownTag);
    }
    return Hello{static_cast<Role>(role)};
}

std::expected<RelayMessage, WireError> read_kind(Reader& reader,
                                                 std::type_identity<HostChallenge>) {
    KESTRUM_TRY(challenge, reader.read_array<32>());
    return HostChallenge{challenge};
}

std::expected<RelayMessage, WireError> read_kind(Reader& reader, std::type_identity<HostRegister>) {
    KESTRUM_TRY(key, reader.read_array<32>());
    KESTRUM_TRY(signature, reader.read_array<64>());
    return HostRegister{key, signature};
}

std::expected<RelayMessage, WireError> read_kind(Reader& reader,
                                                 std::type_identity<HostRegistered>) {
    KESTRUM_TRY(wire_id, reader.read_u64());
    KESTRUM_TRY(host_id, valid_host_id(wire_id));
    return HostRegistered{host_id};
}

std::expected<RelayMessage, WireError> read_kind(Reader& reader, std::type_identity<HostResume>) {
    KESTRUM_TRY(wire_id, reader.read_u64());
    KESTRUM_TRY(key, reader.read_array<32>());
    KESTRUM_TRY(signature, reader.read_array<64>());
    // Checked after the other fields are read, so a body that is cut short reports the failed read
    // even when its ID is bad too.
    KESTRUM_TRY(host_id, valid_host_id(wire_id));
    return HostResume{host_id, key, signature};
}

// Nothing to read; stray bytes after the tag are caught by finish() in decode_relay_body.
std::expected<RelayMessage, WireError> read_kind(Reader&, std::type_identity<PairEnd>) {
    return PairEnd{};
}

std::expected<RelayMessage, WireError> read_kind(Reader& reader, std::type_identity<Connect>) {
    KESTRUM_TRY(wire_id, reader.read_u64());
    KESTRUM_TRY(host_id, valid_host_id(wire_id));
    return Connect{host_id};
}

std::expected<RelayMessage, WireError> read_kind(Reader&, std::type_identity<Accepted>) {
    return Accepted{};
}

std::expected<RelayMessage, WireError> read_kind(Reader& reader, std::type_identity<Paired>) {
    KESTRUM_TRY(token, reader.read_array<16>());
    return Paired{token};
}

std::expected<RelayMessage, WireError> read_kind(Reader& reader, std::type_identity<Refused>) {
    KESTRUM_TRY(reason, reader.read_u8());
    // The range test relies on the reasons being numbered without gaps. A reason added after
    // Rejected needs this upper bound moved, or decoding will refuse it.
    if (reason < static_cast<std::uint8_t>(RefuseReason::NotRegistered) ||
        reason > static_cast<std::uint8_t>(RefuseReason::Rejected)) {
        return std::unexpected(WireError::UnknownTag);
    }
    return Refused{static_cast<RefuseReason>(reason)};
}

std::expected<RelayMessage, WireError> read_kind(Reader& reader, std::type_identity<Data>) {
    KESTRUM_TRY(payload, reader.read_bytes16(kMaxDataPayload));
    return Data{std::move(payload)};
}

// Builds the alternative whose tag is `tag` with its fields read from `reader`.
template <std::size_t I = 0>
std::expected<RelayMessage, WireError> decode_fields(std::uint8_t tag, Reader& reader) {
    // Walks the alternatives at compile time and compares the tag at each step: tag 3 passes I = 0
    // and 1 and matches at I = 2, HostRegister. The constexpr test ends the recursion before an
    // index past the last alternative is instantiated.
    if constexpr (I < std::variant_size_v<RelayMessage>) {
        if (tag == I + kFirstTag) {
            // The empty type_identity value only selects the overload, so no message has to be
            // constructed before its fields are known. A new alternative without a read_kind does
            // not compile.
            return read_kind(reader,
                             std::type_identity<std::variant_alternative_t<I, RelayMessage>>{});
        }
        return decode_fields<I + 1>(tag, reader);
    } else {
        return std::unexpected(WireError::UnknownTag);
    }
}

}  // namespace

// The tag goes first, then the lambda for the kind appends its fields through the same writer.
// When a lambda fails, the partly written body is dropped and only the error is returned.
std::expected<Bytes, WireError> encode_relay_body(const RelayMessage& message) {
    Bytes out;
    Writer writer(out);
    writer.write_u8(tag_of(message));
    return std::visit(Overloaded{
                          [&](const Hello& m) -> std::expected<Bytes, WireError> {
                              writer.write_u8(static_cast<std::uint8_t>(m.role));
                              return out;
                          },
                          [&](const HostChallenge& m) -> std::expected<Bytes, WireError> {
                              writer.write_raw(m.challenge);
                              return out;
                          },
                          [&](const HostRegister& m) -> std::expected<Bytes, WireError> {
                              writer.write_raw(m.public_key);
                              writer.write_raw(m.signature);
                              return out;
                          },
                          [&](const HostRegistered& m) -> std::expected<Bytes, WireError> {
                              // The same test that decoding applies, so an ID the other side would
                              // refuse is not sent.
                              if (!is_valid_host_id(m.host_id)) {
                                  return std::unexpected(WireError::Invalid);
                              }
                              writer.write_u64(m.host_id);
                              return out;
                          },
                          [&](const HostResume& m) -> std::expected<Bytes, WireError> {
                              if (!is_valid_host_id(m.host_id)) {
                                  return std::unexpected(WireError::Invalid);
                              }
                              writer.write_u64(m.host_id);
                              writer.write_raw(m.public_key);
                              writer.write_raw(m.signature);
                              return out;
                          },
                          [&](const PairEnd&) -> std::expected<Bytes, WireError> { return out; },
                          [&](const Connect& m) -> std::expected<Bytes, WireError> {
                              if (!is_valid_host_id(m.host_id)) {
                                  return std::unexpected(WireError::Invalid);
                              }
                              writer.write_u64(m.host_id);
                              return out;
                          },
                          [&](const Accepted&) -> std::expected<Bytes, WireError> { return out; },
                          [&](const Paired& m) -> std::expected<Bytes, WireError> {
                              writer.write_raw(m.token);
                              return out;
                          },
                          [&](const Refused& m) -> std::expected<Bytes, WireError> {
                              writer.write_u8(static_cast<std::uint8_t>(m.reason));
                              return out;
                          },
                          [&](const Data& m) -> std::expected<Bytes, WireError> {
                              // At the limit the body is 1 tag byte, 2 length bytes and 60000 of
                              // payload, 60003 in all, which fits within kMaxFrameBody.
                              if (m.payload.size() > kMaxDataPayload) {
                                  return std::unexpected(WireError::Invalid);
                              }
                              if (auto ok = writer.write_bytes16(m.payload); !ok) {
                                  return std::unexpected(ok.error());
                              }
                              return out;
                          },
                      },
                      message);
}

// The size is not checked here. Callers must keep the body between 1 and kMaxFrameBody bytes,
// since RelayDecoder refuses other lengths.
Bytes frame_relay_body(ByteView body) {
    Bytes frame;
    frame.reserve(kRelayFrameHeader + body.size());
    Writer writer(frame);
    writer.write_u32(static_cast<std::uint32_t>(body.size()));
    writer.write_raw(body);
    return frame;
}

std::expected<Bytes, WireError> encode_relay_frame(const RelayMessage& message) {
    auto body = encode_relay_body(message);
    if (!body) {
        return std::unexpected(body.error());
    }
    return frame_relay_body(*body);
}

std::expected<RelayMessage, WireError> decode_relay_body(ByteView body) {
    Reader reader(body);
    auto tag = reader.read_u8();
    if (!tag) {
        return std::unexpected(tag.error());
    }
    // Refuses 0 and tags above 11 before any field is read.
    if (*tag < kFirstTag || *tag > kLastTag) {
        return std::unexpected(WireError::UnknownTag);
    }
    auto message = decode_fields(*tag, reader);
    if (!message) {
        return message;
    }
    // A body must be used up exactly, so a kind cannot gain trailing fields without older decoders
    // refusing it.
    if (auto done = reader.finish(); !done) {
        return std::unexpected(done.error());
    }
    return message;
}

namespace {

// The header must hold at least four bytes. Each byte is widened before shifting, as a shift by 24
// could overflow a promoted int. 00 00 01 02 gives 258.
std::uint32_t frame_length(ByteView header) {
    return (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
           (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
}

// Zero is refused because a body has at least its tag. The upper bound limits how much consume
// will buffer for one frame.
bool valid_frame_length(std::uint32_t length) {
    return length >= 1 && length <= kMaxFrameBody;
}

// Moves up to `wanted` bytes from the front of `chunk` to the end of `buffer`.
void top_up(Bytes& buffer, ByteView& chunk, std::size_t wanted) {
    // The inner min keeps the subtraction from wrapping when the buffer already holds more than
    // wanted. With 1 byte held, 4 wanted and 10 in the chunk, 3 are taken.
    std::size_t take = std::min(wanted - std::min(wanted, buffer.size()), chunk.size());
    buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + take);
    chunk = chunk.subspan(take);
}

}  // namespace

// Advances chunk past the bytes it uses and appends messages to out. An incomplete frame is kept
// in pending_ for the next call; while it is there, new bytes must go to it first, which is why
// the in-place loop requires pending_ to be empty.
std::expected<void, WireError> RelayDecoder::consume(ByteView& chunk,
                                                     std::vector<RelayMessage>& out) {
    while (true) {
        // Whole frames that lie inside the chunk are decoded in place.
        while (pending_.empty() && chunk.size() >= kRelayFrameHeader) {
            std::uint32_t length = frame_length(chunk);
            // Tested as soon as the header is readable, so a bad length fails at once instead of
            // waiting for a body.
            if (!valid_frame_length(length)) {
                return std::unexpected(WireError::Invalid);
            }
            if (chunk.size() < kRelayFrameHeader + length) {
                break;
            }
            auto message = decode_relay_body(chunk.subspan(kRelayFrameHeader, length));
            if (!message) {
                return std::unexpected(message.error());
            }
            out.push_back(std::move(*message));
            chunk = chunk.subspan(kRelayFrameHeader + length);
        }
        if (chunk.empty()) {
            return {};
        }

        // The rest of the chunk starts or continues a frame that may end in a later chunk.
        top_up(pending_, chunk, kRelayFrameHeader);
        // Even the length is still incomplete; the bytes stay in pending_ until more arrive.
        if (pending_.size() < kRelayFrameHeader) {
            return {};
        }
        std::uint32_t length = frame_length(pending_);
        if (!valid_frame_length(length)) {
            return std::unexpected(WireError::Invalid);
        }
        // Takes bytes only up to the end of this frame. With a length of 10, pending_ grows from 4
        // to 14 bytes, and whatever follows stays in chunk for the next round.
        top_up(pending_, chunk, kRelayFrameHeader + length);
        if (pending_.size() < kRelayFrameHeader + length) {
            return {};
        }
        auto message = decode_relay_body(ByteView(pending_).subspan(kRelayFrameHeader));
        if (!message) {
            return std::unexpected(message.error());
        }
        out.push_back(std::move(*message));
        // Emptying the buffer lets the next round decode in place again.
        pending_.clear();
    }
}

std::expected<std::vector<RelayMessage>, WireError> RelayDecoder::feed(ByteView chunk) {
    if (failed_) {
        return std::unexpected(*failed_);
    }
    std::vector<RelayMessage> messages;
    // When a later frame in the chunk is bad, messages already decoded from the same chunk are
    // discarded with it.
    if (auto ok = consume(chunk, messages); !ok) {
        // The error is kept because after a bad frame the start of the next one can no longer be
        // relied on.
        failed_ = ok.error();
        pending_ = {};
        return std::unexpected(ok.error());
    }
    return messages;
}

std::expected<Bytes, WireError> encode_udp_datagram(const PairingToken& token, ByteView payload) {
    // The 16-byte token counts towards the limit, which leaves 1184 bytes for the payload.
    if (token.size() + payload.size() > kMaxRelayDatagram) {
        return std::unexpected(WireError::Invalid);
    }
    Bytes datagram;
    datagram.reserve(token.size() + payload.size());
    Writer writer(datagram);
    writer.write_raw(token);
    writer.write_raw(payload);
    return datagram;
}

std::expected<Bytes, WireError> ViewerRelayExchange::start(std::uint64_t host_id) {
    if (state_ != State::Start) {
        return std::unexpected(WireError::Invalid);
    }
    auto hello = encode_relay_frame(Hello{Role::Viewer});
    auto connect = encode_relay_frame(Connect{host_id});
    // A bad host ID returns before state_ changes, so start may be called again with another ID.
    if (!hello || !connect) {
        return std::unexpected(!hello ? hello.error() : connect.error());
    }
    Bytes frames = std::move(*hello);
    frames.insert(frames.end(), connect->begin(), connect->end());
    state_ = State::WaitingForAnswer;
    return frames;
}

// Lets on_message close the exchange and return the reason in one expression. token_ is left as it
// was.
ExchangeOutcome ViewerRelayExchange::end(ExchangeOutcome outcome) {
    state_ = State::Ended;
    return outcome;
}

ExchangeOutcome ViewerRelayExchange::on_message(RelayMessage message) {
    // Handled ahead of the switch because a refusal is accepted in each of the three active
    // states, including after pairing. In Start and Ended it falls through to the violation below.
    if (const auto* refused = std::get_if<Refused>(&message);
        refused && state_ != State::Start && state_ != State::Ended) {
        return end(RefusedByRelay{refused->reason});
    }
    switch (state_) {
        case State::WaitingForAnswer:
            if (std::holds_alternative<Accepted>(message)) {
                state_ = State::WaitingForPairing;
                return AwaitMore{};
            }
            break;
        case State::WaitingForPairing:
            if (const auto* paired = std::get_if<Paired>(&message)) {
                // Stored as well as returned, so token() can still supply it after this outcome
                // has been consumed.
                token_ = paired->token;
                state_ = State::Paired;
                return PairingDone{paired->token};
            }
            break;
        case State::Paired:
            if (auto* data = std::get_if<Data>(&message)) {
                // The payload is moved out of the by-value message. The state stays Paired, so
                // further Data can follow.
                return DataArrived{std::move(data->payload)};
            }
            break;
        case State::Start:
        case State::Ended:
            break;
    }
    // Reached by a message that does not fit the current state. This also ends an exchange that
    // was not yet started, after which start fails with Invalid.
    return end(ProtocolViolation{});
}

}  // namespace kestrum::protocol
