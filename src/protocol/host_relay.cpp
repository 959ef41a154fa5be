/*
 * Translates host relay messages to and from bytes, leaving the plain relay kinds to the relay
 * codec and handling tags 12 to 14 itself. HostRelayDecoder cuts a stream into length-prefixed
 * frames and hands each body to decode_host_relay_body. It keeps an unfinished frame and the first
 * error between calls, so one decoder serves one stream and chunks must be fed in order.
 */
#include "protocol/host_relay.hpp"

#include <algorithm>
#include <utility>

namespace kestrum::protocol {

namespace {

constexpr std::uint8_t kFirstExtensionTag = 12;
constexpr std::uint8_t kLastExtensionTag = 14;

// Needs at least four bytes. Each byte is widened before the shift, so a high first byte cannot
// overflow a signed int. Bytes 0, 0, 1, 2 give 258.
std::uint32_t frame_length(ByteView bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
           (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

// The caller has already limited the tag to 12 to 14, so the default case stands for 14. Bytes
// left in the reader are the caller's to check.
std::expected<HostRelayMessage, WireError> decode_extension(std::uint8_t tag, Reader& reader) {
    switch (tag) {
        case 12: {
            KESTRUM_TRY(version, reader.read_u8());
            if (version == 0) {
                return std::unexpected(WireError::Invalid);
            }
            return HostHello{version};
        }
        case 13:
            return Keepalive{};
        default: {
            KESTRUM_TRY(token, reader.read_array<16>());
            KESTRUM_TRY(family, reader.read_u8());
            // The family decides how many address bytes follow, so the rest cannot be read once it
            // is unknown.
            if (family != 4 && family != 6) {
                return std::unexpected(WireError::UnknownTag);
            }
            PairedFrom paired{token, ViewerSource{.v6 = family == 6}};
            if (paired.source.v6) {
                KESTRUM_TRY(address, reader.read_array<16>());
                paired.source.address = address;
            } else {
                KESTRUM_TRY(address, reader.read_array<4>());
                // Fills the first 4 bytes and leaves the other 12 zero, so two equal IPv4 sources
                // also compare equal as whole arrays.
                std::copy(address.begin(), address.end(), paired.source.address.begin());
            }
            KESTRUM_TRY(port, reader.read_u16());
            paired.source.port = port;
            return paired;
        }
    }
}

}  // namespace

HostRelayMessage to_host_relay(RelayMessage message) {
    return std::visit(
        [](auto&& kind) { return HostRelayMessage(std::forward<decltype(kind)>(kind)); },
        std::move(message));
}

std::optional<RelayMessage> to_relay(HostRelayMessage message) {
    return std::visit(
        [](auto&& kind) -> std::optional<RelayMessage> {
            using Kind = std::decay_t<decltype(kind)>;
            // Decided at compile time because RelayMessage has no alternative to hold these three
            // kinds.
            if constexpr (std::is_same_v<Kind, HostHello> || std::is_same_v<Kind, Keepalive> ||
                          std::is_same_v<Kind, PairedFrom>) {
                return std::nullopt;
            } else {
                return RelayMessage(std::forward<decltype(kind)>(kind));
            }
        },
        std::move(message));
}

std::expected<Bytes, WireError> encode_host_relay_body(const HostRelayMessage& message) {
    if (auto relay = to_relay(message)) {
        return encode_relay_body(*relay);
    }
    Bytes body;
    Writer writer(body);
    // The position in the variant is the wire format: HostHello at index 11 becomes tag 12.
    // Reordering the alternatives would change the tags.
    writer.write_u8(static_cast<std::uint8_t>(message.index() + 1));
    if (const auto* hello = std::get_if<HostHello>(&message)) {
        if (hello->version == 0) {
            return std::unexpected(WireError::Invalid);
        }
        writer.write_u8(hello->version);
    } else if (const auto* paired = std::get_if<PairedFrom>(&message)) {
        writer.write_raw(paired->token);
        writer.write_u8(paired->source.v6 ? 6 : 4);
        writer.write_raw(ByteView(paired->source.address.data(), paired->source.v6 ? 16 : 4));
        writer.write_u16(paired->source.port);
    }
    return body;
}

std::expected<Bytes, WireError> encode_host_relay_frame(const HostRelayMessage& message) {
    auto body = encode_host_relay_body(message);
    if (!body) {
        return std::unexpected(body.error());
    }
    return frame_relay_body(*body);
}

std::expected<HostRelayMessage, WireError> decode_host_relay_body(ByteView body) {
    // The empty test comes first, so body[0] is not read from an empty body; that case is left to
    // decode_relay_body.
    if (body.empty() || body[0] < kFirstExtensionTag || body[0] > kLastExtensionTag) {
        auto message = decode_relay_body(body);
        if (!message) {
            return std::unexpected(message.error());
        }
        return to_host_relay(std::move(*message));
    }
    Reader reader(body.subspan(1));
    auto message = decode_extension(body[0], reader);
    // Leftover bytes count just when decoding succeeded, so an earlier error keeps its own code. A
    // Keepalive followed by one byte is Invalid.
    if (message && reader.remaining() != 0) {
        return std::unexpected(WireError::Invalid);
    }
    return message;
}

HostRelayDecoder::Result HostRelayDecoder::feed(ByteView chunk) {
    Result result;
    if (failed_) {
        result.error = failed_;
        return result;
    }
    // Makes the error permanent, drops the buffered bytes and moves result out with the messages
    // decoded so far. Callers must return at once, as result is moved from.
    auto fail = [&](WireError error) {
        failed_ = error;
        pending_ = {};
        result.error = error;
        return std::move(result);
    };
    // Whole frames that lie inside the chunk are decoded in place; the rest is buffered.
    while (!chunk.empty()) {
        ByteView frame;
        // Decoding in place is possible only with nothing buffered; otherwise the chunk starts in
        // the middle of a frame.
        if (pending_.empty() && chunk.size() >= kRelayFrameHeader) {
            const std::uint32_t length = frame_length(chunk);
            if (length == 0 || length > kMaxFrameBody) {
                return fail(WireError::Invalid);
            }
            if (chunk.size() >= kRelayFrameHeader + length) {
                frame = chunk.first(kRelayFrameHeader + length);
                chunk = chunk.subspan(frame.size());
            }
        }
        if (frame.empty()) {
            // The header is collected first, then the whole frame: a body length of 10 raises
            // wanted from the header size to the header size plus 10.
            std::size_t wanted = kRelayFrameHeader;
            if (pending_.size() >= kRelayFrameHeader) {
                wanted += frame_length(pending_);
            }
            std::size_t take = std::min(chunk.size(), wanted - std::min(wanted, pending_.size()));
            pending_.insert(pending_.end(), chunk.begin(), chunk.begin() + take);
            chunk = chunk.subspan(take);
            // The length is checked as soon as the header is complete, before any body bytes are
            // buffered. A zero length would also leave this branch with nothing more to collect.
            if (pending_.size() == kRelayFrameHeader) {
                const std::uint32_t length = frame_length(pending_);
                if (length == 0 || length > kMaxFrameBody) {
                    return fail(WireError::Invalid);
                }
                continue;
            }
            if (pending_.size() < kRelayFrameHeader ||
                pending_.size() < kRelayFrameHeader + frame_length(pending_)) {
                continue;
            }
            frame = pending_;
        }
        auto message = decode_host_relay_body(frame.subspan(kRelayFrameHeader));
        if (!message) {
            return fail(message.error());
        }
        result.messages.push_back(std::move(*message));
        // Clears the buffer only when the frame was a view of it, and only after decoding, since
        // clearing earlier would invalidate that view.
        if (frame.data() == pending_.data()) {
            pending_.clear();
        }
    }
    return result;
}

}  // namespace kestrum::protocol
