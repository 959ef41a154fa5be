#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/buf.hpp"

namespace kestrum::testing {

// The bytes a string of hex digits spells, two digits a byte, as test vectors are written.
inline protocol::Bytes from_hex(std::string_view hex) {
    protocol::Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(
            static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// The same for a value of fixed size; a vector of another length fails the test.
template <std::size_t N>
std::array<std::uint8_t, N> array_from_hex(std::string_view hex) {
    const protocol::Bytes bytes = from_hex(hex);
    EXPECT_EQ(bytes.size(), N) << hex;
    std::array<std::uint8_t, N> out{};
    std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
    return out;
}

}  // namespace kestrum::testing
