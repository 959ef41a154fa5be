#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string_view>

#include "common/hex.hpp"
#include "protocol/buf.hpp"

namespace kestrum::testing {

// The bytes a test vector's hex digits spell; anything but whole bytes of hex fails the test.
inline protocol::Bytes from_hex(std::string_view hex) {
    protocol::Bytes out(hex.size() / 2);
    EXPECT_TRUE(hex.size() % 2 == 0 && common::hex_decode(hex, out)) << "not hex: " << hex;
    return out;
}

// The same for a value of fixed size; digits for another size fail the test.
template <std::size_t N>
std::array<std::uint8_t, N> array_from_hex(std::string_view hex) {
    std::array<std::uint8_t, N> out{};
    EXPECT_TRUE(common::hex_decode(hex, out)) << "not " << N << " bytes of hex: " << hex;
    return out;
}

}  // namespace kestrum::testing
