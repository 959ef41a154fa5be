#pragma once

// Parity datagrams, the wire form of ParityFragment (assemble.hpp), and how the host makes
// them for a frame. They are sealed with the video key under their own nonce prefix, and a receiver
// that does not know their kind drops them, so they change nothing for a viewer without this
// extension.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "protocol/assemble.hpp"
#include "protocol/channels.hpp"

namespace kestrum::protocol {

inline constexpr std::uint8_t kParityNonce = 0xB2;
// count, first, span, row, key, stamp and the shard length.
inline constexpr std::size_t kParityBodyHeader = 14;
inline constexpr std::size_t kMaxParityRecord =
    kVideoHeaderSize + kParityBodyHeader + kMaxShardSize + crypto::kAeadTagSize;

crypto::AeadNonce parity_nonce(std::uint32_t frame_id, std::uint16_t index);

Bytes encode_parity_body(const ParityFragment& parity);
// Uses every byte; Invalid when the result is not well formed.
std::expected<ParityFragment, WireError> decode_parity_body(ByteView plaintext,
                                                            std::uint32_t frame_id,
                                                            std::uint16_t index);

// Malformed for a parity fragment that is not well formed.
std::expected<Bytes, SessionError> seal_parity(const VideoSender& sender,
                                               const ParityFragment& parity);
std::expected<ParityFragment, SessionError> open_parity(ParityReceiver& receiver,
                                                        ByteView datagram);
// The frame a parity datagram claims to belong to, read from its clear header without opening
// it; nothing when it is not a parity datagram.
std::optional<std::uint32_t> parity_frame(ByteView datagram);

// How many parity rows a block of `span` fragments gets.
struct ParityShare {
    unsigned percent = 0;  // of the block's fragments, rounded up
    unsigned minimum = 0;  // rows per block when percent is not 0
};

// The parity fragments of one frame's fragments (as cut by the host: the same frame, count,
// key and stamp, indexes 0 .. count - 1 in order). None for a share of 0 percent.
std::vector<ParityFragment> make_parity(std::span<const VideoFragment> fragments,
                                        ParityShare share);

}  // namespace kestrum::protocol
