/*
 * Writes and reads video fragment records, and rebuilds whole frames from fragments and parity on
 * the receiving side. push and push_parity each check one piece, let begin open or switch the held
 * frame, store the piece, and leave settle to decide whether the frame is complete, dropped or
 * pending. One frame at most is held, in partial_, while finished_ and completed_ remember what
 * was let go. The first well-formed parity sets parity_seen_, and from then on a frame with gaps
 * is kept for repair instead of being given up at its last fragment.
 */
#include "protocol/assemble.hpp"

#include <algorithm>
#include <utility>

namespace kestrum::protocol {

// Data must not be empty because the assembler marks a missing piece by a size of 0.
bool VideoFragment::well_formed() const {
    return count != 0 && index < count && !data.empty() && data.size() <= kMaxFragmentData;
}

std::expected<VideoFragment, WireError> read_video_fragment(Reader& reader) {
    KESTRUM_TRY(frame_id, reader.read_u32());
    KESTRUM_TRY(index, reader.read_u16());
    KESTRUM_TRY(count, reader.read_u16());
    // Only the value 1 means a key frame; other values read as false and are not refused.
    KESTRUM_TRY(key, reader.read_u8());
    KESTRUM_TRY(stamp, reader.read_u32());
    KESTRUM_TRY(data, reader.read_bytes16(kMaxFragmentData));
    VideoFragment fragment{.frame_id = frame_id,
                           .index = index,
                           .count = count,
                           .key = key == 1,
                           .stamp = stamp,
                           .data = std::move(data)};
    if (!fragment.well_formed()) {
        return std::unexpected(WireError::Invalid);
    }
    return fragment;
}

std::expected<void, WireError> write_video_fragment(Writer& writer, const VideoFragment& fragment) {
    writer.write_u32(fragment.frame_id);
    writer.write_u16(fragment.index);
    writer.write_u16(fragment.count);
    writer.write_u8(fragment.key ? 1 : 0);
    writer.write_u32(fragment.stamp);
    return writer.write_bytes16(fragment.data);
}

std::expected<Bytes, WireError> encode_video_fragment(const VideoFragment& fragment) {
    Bytes out;
    // The header is 4 + 2 + 2 + 1 + 4 + 2 bytes, so 100 data bytes reserve 115 and the writes need
    // no second allocation.
    out.reserve(kVideoFragmentHeader + fragment.data.size());
    Writer writer(out);
    if (auto ok = write_video_fragment(writer, fragment); !ok) {
        return std::unexpected(ok.error());
    }
    return out;
}

std::expected<VideoFragment, WireError> decode_video_fragment(ByteView record) {
    Reader reader(record);
    auto fragment = read_video_fragment(reader);
    if (!fragment) {
        return fragment;
    }
    if (auto done = reader.finish(); !done) {
        return std::unexpected(done.error());
    }
    return fragment;
}

// The sum keeps the block inside the frame: first 10 with span 5 needs a count of at least 15. A
// shard has at least 3 bytes, two of length and one of data.
bool ParityFragment::well_formed() const {
    return count >= 1 && span >= 1 && span <= kMaxParitySpan &&
           std::size_t{first} + span <= count && erasure::fits_block(span, row) &&
           shard.size() >= 3 && shard.size() <= kMaxShardSize;
}

// For 300 data bytes the shard starts with 1 and 44 (1 * 256 + 44), then the data, then zeros up
// to shard_size.
Bytes fragment_shard(ByteView data, std::size_t shard_size) {
    Bytes shard(std::max(shard_size, data.size() + 2), 0);
    shard[0] = static_cast<std::uint8_t>(data.size() >> 8);
    shard[1] = static_cast<std::uint8_t>(data.size());
    std::copy(data.begin(), data.end(), shard.begin() + 2);
    return shard;
}

std::expected<Bytes, WireError> shard_data(ByteView shard) {
    if (shard.size() < 3) {
        return std::unexpected(WireError::Truncated);
    }
    const std::size_t size = std::size_t{shard[0]} << 8 | shard[1];
    // A rebuilt shard is computed, not received, so its length field is checked against the shard
    // before it is used to slice.
    if (size == 0 || size > kMaxFragmentData || size + 2 > shard.size()) {
        return std::unexpected(WireError::Invalid);
    }
    return Bytes(shard.begin() + 2, shard.begin() + 2 + static_cast<std::ptrdiff_t>(size));
}

void FrameAssembler::PartialFrame::add(std::size_t index, ByteView bytes) {
    // Stays true only while pieces arrive as 0, 1, 2 and so on; 0, 2 makes it false for good,
    // since index 2 comes when only one piece was received.
    in_order = in_order && index == received;
    // The offset is the size of data before the append, so this must come before the insert. The
    // caller makes sure the piece is still missing, or received would count it twice.
    pieces[index] = {static_cast<std::uint32_t>(data.size()),
                     static_cast<std::uint16_t>(bytes.size())};
    data.insert(data.end(), bytes.begin(), bytes.end());
    ++received;
}

AssembledFrame FrameAssembler::join(PartialFrame& partial) {
    AssembledFrame frame;
    // Pieces that arrived in order already lie in data as the finished frame, so the buffer is
    // moved out and not copied. Otherwise the pieces are copied out by index. Either way the
    // partial frame is not to be used afterwards.
    if (partial.in_order) {
        frame.data = std::move(partial.data);
    } else {
        frame.data.reserve(partial.data.size());
        for (std::size_t index = 0; index < partial.pieces.size(); ++index) {
            const ByteView piece = partial.piece(index);
            frame.data.insert(frame.data.end(), piece.begin(), piece.end());
        }
    }
    frame.frame_id = partial.frame_id;
    frame.stamp = partial.stamp;
    frame.key = partial.key;
    return frame;
}

bool FrameAssembler::begin(std::uint32_t frame_id, std::uint16_t count, bool key,
                           std::uint32_t stamp) {
    // A held frame is always incomplete, so another frame's number means it was lost. The
    // host numbers its frames one after the other, so a number past the next one means that
    // whole frames were lost on the way, which no held frame would show.
    const bool skipped = !partial_ && finished_ && std::uint64_t{frame_id} > *finished_ + 1ull;
    // After finished frame 7, frame 8 is no loss but frame 9 is. The sum is taken in 64 bits, so
    // it does not wrap at the largest frame number.
    const bool lost = skipped || (partial_ && partial_->frame_id != frame_id);
    if (partial_ && partial_->frame_id != frame_id) {
        finish_partial();
    }
    if (!partial_) {
        partial_ = PartialFrame{
            .data = {},
            .pieces = std::vector<Piece>(count),
            .received = 0,
            .frame_id = frame_id,
            .stamp = stamp,
            .count = count,
            .key = key,
            .in_order = true,
            .parity = {},
        };
        // Room for an ordinary picture at once; a key frame grows it a few times.
        partial_->data.reserve(std::size_t{std::min<std::uint16_t>(count, 64)} * kMaxFragmentData);
    }
    return lost;
}

void FrameAssembler::finish_partial() {
    // The number must be taken before the reset destroys the frame. completed_ stays as it is,
    // because this frame was never handed on.
    finished_ = partial_->frame_id;
    partial_.reset();
}

// Goes through the held parity block by block and rebuilds a block once it has at least as many
// rows as missing fragments. Needs a held frame.
void FrameAssembler::repair() {
    PartialFrame& partial = *partial_;
    std::vector<bool> tried(partial.parity.size(), false);
    for (std::size_t i = 0; i < partial.parity.size() && partial.received < partial.count; ++i) {
        if (tried[i]) {
            continue;
        }
        // The rows of one block, which all have the first row's block and shard size.
        const ParityFragment& lead = partial.parity[i];
        const std::size_t shard_size = lead.shard.size();
        std::vector<erasure::ParityShard> rows;
        for (std::size_t k = i; k < partial.parity.size(); ++k) {
            const ParityFragment& other = partial.parity[k];
            if (other.first == lead.first && other.span == lead.span &&
                other.shard.size() == shard_size) {
                // Marks the whole group, so the outer loop handles each block once and not once
                // per row.
                tried[k] = true;
                rows.push_back({other.row, other.shard});
            }
        }
        const std::size_t first = lead.first;
        // A view into pieces, which stays valid during the repair because add changes entries but
        // never resizes that vector.
        const auto block = std::span(partial.pieces).subspan(first, lead.span);
        const auto missing = static_cast<std::size_t>(std::count_if(
            block.begin(), block.end(), [](const Piece& piece) { return piece.size == 0; }));
        // Two missing fragments need two rows; with one row the block waits for more parity.
        if (missing == 0 || rows.size() < missing) {
            continue;
        }
        std::vector<Bytes> shards(block.size());
        bool consistent = true;
        for (std::size_t j = 0; j < block.size(); ++j) {
            if (block[j].size != 0) {
                // A received fragment that needs more room than the shards have, such as 1000
                // bytes against a shard size of 900, shows that the parity does not belong to this
                // data.
                consistent = consistent && block[j].size + 2u <= shard_size;
                shards[j] = fragment_shard(partial.piece(first + j), shard_size);
            }
        }
        if (!consistent || !erasure::recover(shards, rows, shard_size)) {
            continue;
        }
        for (std::size_t j = 0; j < block.size(); ++j) {
            if (block[j].size == 0) {
                // A shard with an impossible length is left out, so its piece stays missing and
                // the frame incomplete.
                if (auto data = shard_data(shards[j])) {
                    partial.add(first + j, *data);
                    ++repaired_;
                }
            }
        }
    }
}

AssemblyOutcome FrameAssembler::settle(bool lost, bool last_index) {
    if (parity_seen_ && partial_->received < partial_->count && !partial_->parity.empty()) {
        repair();
    }
    if (partial_->received == partial_->count) {
        // Moved to a local so that partial_ can be emptied first while join still has the data to
        // work on.
        PartialFrame finished = std::move(*partial_);
        finished_ = finished.frame_id;
        completed_ = finished.frame_id;
        partial_.reset();
        // A frame completed by the same piece that revealed a loss is handed on only if it is a
        // key frame.
        if (lost && !finished.key) {
            return AssemblyOutcome{AssemblyStatus::Dropped, std::nullopt};
        }
        return AssemblyOutcome{AssemblyStatus::Complete, join(finished)};
    }
    // Without parity a missing piece before the last fragment can never come back.
    if (last_index && !parity_seen_) {
        finish_partial();
        return AssemblyOutcome{AssemblyStatus::Dropped, std::nullopt};
    }
    // This reports the earlier loss, not the end of the held frame: it stays in partial_, and
    // later pieces can still complete it.
    if (lost) {
        return AssemblyOutcome{AssemblyStatus::Dropped, std::nullopt};
    }
    return AssemblyOutcome{AssemblyStatus::Pending, std::nullopt};
}

std::expected<AssemblyOutcome, WireError> FrameAssembler::push(VideoFragment fragment) {
    if (!fragment.well_formed()) {
        return std::unexpected(WireError::Invalid);
    }
    // A frame rebuilt before all of its own fragments came in is not collected again.
    const bool held = partial_ && partial_->frame_id == fragment.frame_id;
    if (parity_seen_ && !held && completed_ == fragment.frame_id) {
        return AssemblyOutcome{AssemblyStatus::Pending, std::nullopt};
    }
    const bool lost = begin(fragment.frame_id, fragment.count, fragment.key, fragment.stamp);
    // pieces was sized by the count of the piece that began the frame, so an index valid for
    // another count could lie outside it.
    if (partial_->count != fragment.count) {
        finish_partial();
        return AssemblyOutcome{AssemblyStatus::Dropped, std::nullopt};
    }
    // A repeated fragment is ignored and the first copy kept, which also covers one already
    // rebuilt from parity.
    if (partial_->pieces[fragment.index].size == 0) {
        partial_->add(fragment.index, fragment.data);
    }
    return settle(lost, fragment.index + 1 == fragment.count);
}

// Before the first parity this is true even for a settled frame, because push_parity has to run
// once to set parity_seen_.
bool FrameAssembler::wants_parity(std::uint32_t frame_id) const {
    return !parity_seen_ || !settled(frame_id);
}

bool FrameAssembler::settled(std::uint32_t frame_id) const {
    const bool held = partial_ && partial_->frame_id == frame_id;
    return !held && finished_ && frame_id <= *finished_;
}

std::expected<AssemblyOutcome, WireError> FrameAssembler::push_parity(ParityFragment parity) {
    if (!parity.well_formed()) {
        return std::unexpected(WireError::Invalid);
    }
    // Set before the settled check, so even parity that comes too late for its frame stops settle
    // from giving up later frames at their last fragment.
    parity_seen_ = true;
    if (settled(parity.frame_id)) {
        return AssemblyOutcome{AssemblyStatus::Pending, std::nullopt};
    }
    const bool lost = begin(parity.frame_id, parity.count, parity.key, parity.stamp);
    if (partial_->count != parity.count) {
        finish_partial();
        return AssemblyOutcome{AssemblyStatus::Dropped, std::nullopt};
    }
    // No block needs more rows than it has fragments.
    if (partial_->parity.size() < partial_->count) {
        partial_->parity.push_back(std::move(parity));
    }
    return settle(lost, false);
}

}  // namespace kestrum::protocol
