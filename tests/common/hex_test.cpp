/*
 * Pins the hex text format in both directions: lowercase output, either case accepted on input,
 * and a digit count of exactly twice the output size.
 */
#include "common/hex.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <vector>

namespace kestrum::common {
namespace {

TEST(Hex, EncodesLowercaseHighHalfFirst) {
    EXPECT_EQ(hex_encode(std::vector<std::uint8_t>{0x00, 0x01, 0x7F, 0x80, 0xAB, 0xFF}),
              "00017f80abff");
    EXPECT_EQ(hex_encode(std::vector<std::uint8_t>{}), "");
}

TEST(Hex, DecodesEitherCaseBackToTheBytes) {
    std::array<std::uint8_t, 32> key{};
    for (std::size_t i = 0; i < key.size(); ++i) {
        // Runs from 0x03 to 0xfb (31 * 8 + 3 = 251), so no value overflows a byte and letters
        // occur for the case check.
        key[i] = static_cast<std::uint8_t>(i * 8 + 3);
    }
    std::string text = hex_encode(key);
    EXPECT_EQ(hex_decode_array<32>(text), key);
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    EXPECT_EQ(hex_decode_array<32>(text), key);
}

TEST(Hex, RefusesAnythingButExactlyTheDigits) {
    for (const std::string& bad :
         {std::string(63, '0'), std::string(65, '0'), std::string(62, '0') + "0x",
          std::string(62, '0') + " 0", std::string(63, '0') + "G", std::string()}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(hex_decode_array<32>(bad).has_value());
    }
}

TEST(Hex, LeavesTheOutputAloneWhenALateDigitIsBad) {
    std::array<std::uint8_t, 2> out{7, 7};
    // The pair "ab" is valid and only the last digit fails, so storing bytes while decoding would
    // leave 0xab in out[0].
    EXPECT_FALSE(hex_decode("abcz", out));
    EXPECT_EQ(out, (std::array<std::uint8_t, 2>{7, 7}));
}

}  // namespace
}  // namespace kestrum::common
