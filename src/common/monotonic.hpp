#pragma once

#include <chrono>
#include <cstdint>

namespace kestrum::common {

// Milliseconds of the monotonic clock, truncated to 32 bits: the clock a host stamps its
// frames with, so that a viewer on the same machine can tell how old a picture is.
inline std::uint32_t monotonic_ms(std::chrono::steady_clock::time_point at) {
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count());
}

}  // namespace kestrum::common
