#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace kestrum::codec::testing {

// Picture planes of arbitrary samples, the same for the same seed.
inline std::vector<std::uint8_t> random_bytes(std::size_t count, std::mt19937& rng) {
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<std::uint8_t> bytes(count);
    for (auto& b : bytes) {
        b = static_cast<std::uint8_t>(byte(rng));
    }
    return bytes;
}

}  // namespace kestrum::codec::testing
