/*
 * Turns ParityFragment values into sealed datagrams and back, and computes the parity rows for a
 * frame. On the sending side make_parity splits the fragments into blocks and derives the rows,
 * then seal_parity encodes each one, encrypts it and puts a clear header in front. On the
 * receiving side open_parity reads that header, consults the replay window, decrypts and decodes.
 * Both sides rebuild the nonce from frame_id and index, so that pair must not be sealed twice with
 * different content under one key.
 */
#include "protocol/parity.hpp"

#include <algorithm>
#include <array>

#include "protocol/erasure.hpp"

namespace kestrum::protocol {

// Big-endian layout: prefix, four bytes of frame_id, two of index, and the remaining bytes stay
// zero. Frame 0x01020304 with index 5 gives B2 01 02 03 04 00 05.
crypto::AeadNonce parity_nonce(std::uint32_t frame_id, std::uint16_t index) {
    crypto::AeadNonce nonce{};
    nonce[0] = kParityNonce;
    for (std::size_t i = 0; i < 4; ++i) {
        nonce[1 + i] = static_cast<std::uint8_t>(frame_id >> (24 - 8 * i));
    }
    nonce[5] = static_cast<std::uint8_t>(index >> 8);
    nonce[6] = static_cast<std::uint8_t>(index);
    return nonce;
}

// The field order must match decode_parity_body. frame_id and index are left out because they
// travel in the clear header.
Bytes encode_parity_body(const ParityFragment& parity) {
    Bytes out;
    out.reserve(kParityBodyHeader + parity.shard.size());
    Writer writer(out);
    writer.write_u16(parity.count);
    writer.write_u16(parity.first);
    writer.write_u16(parity.span);
    writer.write_u8(parity.row);
    writer.write_u8(parity.key ? 1 : 0);
    writer.write_u32(parity.stamp);
    (void)writer.write_bytes16(parity.shard);  // a well-formed shard always fits
    return out;
}

std::expected<ParityFragment, WireError> decode_parity_body(ByteView plaintext,
                                                            std::uint32_t frame_id,
                                                            std::uint16_t index) {
    Reader reader(plaintext);
    ParityFragment parity;
    parity.frame_id = frame_id;
    parity.index = index;
    auto count = reader.read_u16();
    auto first = reader.read_u16();
    auto span = reader.read_u16();
    auto row = reader.read_u8();
    auto key = reader.read_u8();
    auto stamp = reader.read_u32();
    // The fixed fields are checked together; any one missing makes the body Truncated.
    if (!count || !first || !span || !row || !key || !stamp) {
        return std::unexpected(WireError::Truncated);
    }
    auto shard = reader.read_bytes16(kMaxShardSize);
    if (!shard) {
        return std::unexpected(shard.error());
    }
    if (auto done = reader.finish(); !done) {
        return std::unexpected(done.error());
    }
    parity.count = *count;
    parity.first = *first;
    parity.span = *span;
    parity.row = *row;
    parity.key = *key == 1;
    parity.stamp = *stamp;
    parity.shard = std::move(*shard);
    // Checked last because frame_id, index and the body fields must all be in place before the
    // fragment can be judged as a whole.
    if (!parity.well_formed()) {
        return std::unexpected(WireError::Invalid);
    }
    return parity;
}

std::expected<Bytes, SessionError> seal_parity(const VideoSender& sender,
                                               const ParityFragment& parity) {
    if (!parity.well_formed()) {
        return std::unexpected(SessionError::Malformed);
    }
    // The clear header is not passed to the cipher, but its frame_id and index feed the nonce, so
    // changing either one makes opening fail.
    auto sealed = crypto::aead_seal(sender.key, parity_nonce(parity.frame_id, parity.index),
                                    encode_parity_body(parity));
    if (!sealed) {
        return std::unexpected(SessionError::Crypto);
    }
    Bytes record;
    record.reserve(kVideoHeaderSize + sealed->size());
    Writer writer(record);
    writer.write_u8(kParityRecordKind);
    writer.write_u32(parity.frame_id);
    writer.write_u16(parity.index);
    writer.write_raw(*sealed);
    return record;
}

// The number is not authenticated at this point, so use it as a hint until open_parity succeeds.
std::optional<std::uint32_t> parity_frame(ByteView datagram) {
    if (datagram.size() < kMinVideoRecord || datagram[0] != kParityRecordKind) {
        return std::nullopt;
    }
    return std::uint32_t{datagram[1]} << 24 | std::uint32_t{datagram[2]} << 16 |
           std::uint32_t{datagram[3]} << 8 | datagram[4];
}

std::expected<ParityFragment, SessionError> open_parity(ParityReceiver& receiver,
                                                        ByteView datagram) {
    if (datagram.size() < kMinVideoRecord || datagram[0] != kParityRecordKind) {
        return std::unexpected(SessionError::Malformed);
    }
    // The size check above is what allows both reads to be dereferenced untested; kMinVideoRecord
    // has to cover the whole header.
    Reader header(datagram.subspan(1, kVideoHeaderSize - 1));
    const std::uint32_t frame_id = *header.read_u32();
    const std::uint16_t index = *header.read_u16();
    // A cheap early refusal before decryption. The window is only asked here, not updated.
    if (!receiver.window_.admits(frame_id, index)) {
        return std::unexpected(SessionError::Replay);
    }
    std::array<std::uint8_t, kMaxParityRecord - kMinVideoRecord> plaintext;
    // The subtraction cannot wrap, since shorter datagrams were refused above.
    if (datagram.size() - kMinVideoRecord > plaintext.size()) {
        return std::unexpected(SessionError::Malformed);
    }
    auto size = crypto::aead_open_into(receiver.key_, parity_nonce(frame_id, index),
                                       datagram.subspan(kVideoHeaderSize), plaintext);
    if (!size) {
        return std::unexpected(SessionError::Crypto);
    }
    auto parity = decode_parity_body(ByteView(plaintext).first(*size), frame_id, index);
    if (!parity) {
        return std::unexpected(SessionError::Malformed);
    }
    // Recorded only after decryption and decoding succeed; done earlier, a forged datagram could
    // use up the index of a real one.
    receiver.window_.accept(frame_id, index);
    return std::move(*parity);
}

std::vector<ParityFragment> make_parity(std::span<const VideoFragment> fragments,
                                        ParityShare share) {
    std::vector<ParityFragment> out;
    if (share.percent == 0 || fragments.empty()) {
        return out;
    }
    const std::size_t count = fragments.size();
    // Rounds up. If the span limit were 100, 250 fragments would give 349 / 100 = 3 blocks,
    // starting at 0, 83 and 166.
    const std::size_t blocks = (count + kMaxParitySpan - 1) / kMaxParitySpan;
    std::size_t index = 0;
    for (std::size_t block = 0; block < blocks; ++block) {
        // Blocks of nearly equal size, so that no block is left with a handful of fragments.
        const std::size_t first = count * block / blocks;
        // Measured to the start of the next block, so the blocks cover the fragments without gap
        // or overlap; in that example the spans are 83, 83 and 84.
        const std::size_t span = count * (block + 1) / blocks - first;
        // Rounded up: 83 fragments at 10 percent give 929 / 100 = 9 rows. The minimum can raise
        // this, and the erasure limit then caps it. The cap needs span to be below
        // kMaxBlockShards, or its subtraction would wrap.
        std::size_t rows = (span * share.percent + 99) / 100;
        rows = std::max<std::size_t>(rows, share.minimum);
        rows = std::min(rows, erasure::kMaxBlockShards - span - 1);

        const auto members = fragments.subspan(first, span);
        std::size_t shard_size = 0;
        for (const VideoFragment& fragment : members) {
            // One size serves the whole block: data of 1000, 1000 and 300 bytes gives shards of
            // 1002.
            shard_size = std::max(shard_size, fragment.data.size() + 2);
        }
        std::vector<Bytes> shards;
        shards.reserve(span);
        for (const VideoFragment& fragment : members) {
            shards.push_back(fragment_shard(fragment.data, shard_size));
        }
        // The views point into shards, which must stay alive and unchanged while rows are
        // computed.
        const std::vector<ByteView> views(shards.begin(), shards.end());
        // row restarts in each block while index runs on through the frame, which keeps the nonces
        // distinct. Rows past index 65535 are dropped, because the 16-bit cast would repeat
        // earlier indexes.
        for (std::size_t row = 0; row < rows && index <= 0xffff; ++row, ++index) {
            out.push_back(ParityFragment{
                .frame_id = members.front().frame_id,
                .index = static_cast<std::uint16_t>(index),
                .count = static_cast<std::uint16_t>(count),
                .first = static_cast<std::uint16_t>(first),
                .span = static_cast<std::uint16_t>(span),
                .row = static_cast<std::uint8_t>(row),
                .key = members.front().key,
                .stamp = members.front().stamp,
                .shard = erasure::parity_row(views, row, shard_size),
            });
        }
    }
    return out;
}

}  // namespace kestrum::protocol
