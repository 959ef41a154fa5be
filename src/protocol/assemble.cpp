#include "protocol/assemble.hpp"

#include <utility>

namespace kestrum::protocol {

bool VideoFragment::well_formed() const {
    return count != 0 && index < count && !data.empty() && data.size() <= kMaxFragmentData;
}

std::expected<VideoFragment, WireError> read_video_fragment(Reader& reader) {
    VideoFragment fragment;
    auto frame_id = reader.read_u32();
    if (!frame_id) {
        return std::unexpected(frame_id.error());
    }
    auto index = reader.read_u16();
    if (!index) {
        return std::unexpected(index.error());
    }
    auto count = reader.read_u16();
    if (!count) {
        return std::unexpected(count.error());
    }
    auto key = reader.read_u8();
    if (!key) {
        return std::unexpected(key.error());
    }
    auto stamp = reader.read_u32();
    if (!stamp) {
        return std::unexpected(stamp.error());
    }
    auto data = reader.read_bytes16(kMaxFragmentData);
    if (!data) {
        return std::unexpected(data.error());
    }
    fragment.frame_id = *frame_id;
    fragment.index = *index;
    fragment.count = *count;
    fragment.key = *key == 1;
    fragment.stamp = *stamp;
    fragment.data = std::move(*data);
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

AssembledFrame FrameAssembler::join(PartialFrame& partial) {
    std::size_t total = 0;
    for (const Bytes& slot : partial.slots) {
        total += slot.size();
    }
    AssembledFrame frame;
    frame.data.reserve(total);
    for (const Bytes& slot : partial.slots) {
        frame.data.insert(frame.data.end(), slot.begin(), slot.end());
    }
    frame.frame_id = partial.frame_id;
    frame.stamp = partial.stamp;
    frame.key = partial.key;
    return frame;
}

std::expected<AssemblyOutcome, WireError> FrameAssembler::push(VideoFragment fragment) {
    if (!fragment.well_formed()) {
        return std::unexpected(WireError::Invalid);
    }

    // A held frame is always incomplete, so a fragment of any other frame means it was lost.
    const bool lost = partial_ && partial_->frame_id != fragment.frame_id &&
                      partial_->received < partial_->slots.size();
    if (partial_ && partial_->frame_id != fragment.frame_id) {
        partial_.reset();
    }
    if (!partial_) {
        partial_ = PartialFrame{
            .slots = std::vector<Bytes>(fragment.count),
            .received = 0,
            .frame_id = fragment.frame_id,
            .stamp = fragment.stamp,
            .count = fragment.count,
            .key = fragment.key,
        };
    }
    if (partial_->count != fragment.count) {
        partial_.reset();
        return AssemblyOutcome{AssemblyStatus::Dropped, std::nullopt};
    }

    Bytes& slot = partial_->slots[fragment.index];
    if (slot.empty()) {
        slot = std::move(fragment.data);
        ++partial_->received;
    }

    const bool complete = partial_->received == partial_->count;
    const bool gap = !complete && fragment.index + 1 == fragment.count;

    if (complete) {
        PartialFrame finished = std::move(*partial_);
        partial_.reset();
        if (lost && !finished.key) {
            return AssemblyOutcome{AssemblyStatus::Dropped, std::nullopt};
        }
        return AssemblyOutcome{AssemblyStatus::Complete, join(finished)};
    }
    if (gap) {
        partial_.reset();
        return AssemblyOutcome{AssemblyStatus::Dropped, std::nullopt};
    }
    if (lost) {
        return AssemblyOutcome{AssemblyStatus::Dropped, std::nullopt};
    }
    return AssemblyOutcome{AssemblyStatus::Pending, std::nullopt};
}

}  // namespace kestrum::protocol
