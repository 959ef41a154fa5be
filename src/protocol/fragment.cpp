/*
 * Splits an encoded frame into numbered pieces, each owning a copy of its bytes, so the input view
 * need not outlive the result.
 */
#include "protocol/fragment.hpp"

#include <algorithm>
#include <limits>

namespace kestrum::protocol {

std::expected<std::vector<VideoFragment>, WireError> cut_frame(ByteView frame,
                                                               std::uint32_t frame_id, bool key,
                                                               std::uint32_t stamp,
                                                               std::size_t max_data) {
    // The lower bound keeps the division below from dividing by zero; an oversized request is
    // lowered, not refused.
    max_data = std::clamp<std::size_t>(max_data, 1, kMaxFragmentData);
    // Rounds up: 2500 bytes at 1000 per piece give (2500 + 999) / 1000 = 3, the last holding 500.
    const std::size_t count = (frame.size() + max_data - 1) / max_data;
    if (count == 0 || count > std::numeric_limits<std::uint16_t>::max()) {
        return std::unexpected(WireError::Invalid);
    }
    std::vector<VideoFragment> fragments;
    fragments.reserve(count);
    for (std::size_t index = 0; index < count; ++index) {
        const auto piece =
            frame.subspan(index * max_data, std::min(max_data, frame.size() - index * max_data));
        fragments.push_back(VideoFragment{
            .frame_id = frame_id,
            .index = static_cast<std::uint16_t>(index),
            .count = static_cast<std::uint16_t>(count),
            .key = key,
            .stamp = stamp,
            .data = Bytes(piece.begin(), piece.end()),
        });
    }
    return fragments;
}

}  // namespace kestrum::protocol
