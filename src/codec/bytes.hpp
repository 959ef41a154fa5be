#pragma once

#include <cstdint>
#include <span>

namespace kestrum::codec {

// The codec library stands alone; these match the protocol library's aliases.
using ByteView = std::span<const std::uint8_t>;

}  // namespace kestrum::codec
