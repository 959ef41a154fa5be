#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "protocol/assemble.hpp"

namespace kestrum::protocol {

// Cuts one encoded frame into fragments of at most `max_data` bytes each (the last may be
// shorter), all carrying the frame's number, key flag and stamp. Fails with Invalid for an
// empty frame or one that would need more than 65535 fragments.
std::expected<std::vector<VideoFragment>, WireError> cut_frame(
    ByteView frame, std::uint32_t frame_id, bool key, std::uint32_t stamp,
    std::size_t max_data = kMaxFragmentData);

}  // namespace kestrum::protocol
