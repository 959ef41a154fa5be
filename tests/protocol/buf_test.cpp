/*
 * Pins how `Reader` and `Writer` turn integers, fixed arrays and length-prefixed byte strings into
 * big-endian bytes and back. The reader moves a position over a view of its input, and the writer
 * appends to a buffer that the caller owns. On both sides a failed call must change nothing: the
 * reader's position stays put and the buffer keeps its size.
 */
#include "protocol/buf.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>

namespace kestrum::protocol {
namespace {

TEST(Reader, IntegersAreBigEndianAndSignedValuesTwosComplement) {
    // The 25 bytes split into fields of 2, 4, 2, 8, 4, 4 and 1, in the order of the reads below. A
    // read of the wrong width would shift all later values.
    const Bytes input = {0xFF, 0xFF, 0x80, 0x00, 0x00, 0x00, 0x12, 0x34, 0x00,
                         0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0xAB, 0xCD,
                         0xEF, 0x01, 0x7F, 0xFF, 0xFF, 0xFF, 0xFE};
    Reader reader(input);
    EXPECT_EQ(reader.read_i16(), -1);
    EXPECT_EQ(reader.read_i32(), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(reader.read_u16(), 0x1234);
    EXPECT_EQ(reader.read_u64(), 1u);
    EXPECT_EQ(reader.read_u32(), 0xABCDEF01u);
    EXPECT_EQ(reader.read_i32(), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(reader.read_u8(), 0xFE);
    EXPECT_TRUE(reader.finish());
}

// Drops the value type, so that reads returning different types fit into one table. A read that
// succeeds gives nullopt, which does not equal Truncated and so fails the case.
template <typename T>
std::optional<WireError> error_of(const std::expected<T, WireError>& result) {
    if (result) {
        return std::nullopt;
    }
    return result.error();
}

TEST(Reader, ShortInputIsTruncatedAndConsumesNothing) {
    struct Case {
        const char* name;
        std::size_t available;
        std::function<std::optional<WireError>(Reader&)> read;
    };
    const Case cases[] = {
        {"u8 of nothing", 0, [](Reader& r) { return error_of(r.read_u8()); }},
        {"u16 of one byte", 1, [](Reader& r) { return error_of(r.read_u16()); }},
        {"i16 of one byte", 1, [](Reader& r) { return error_of(r.read_i16()); }},
        {"u32 of three bytes", 3, [](Reader& r) { return error_of(r.read_u32()); }},
        {"i32 of three bytes", 3, [](Reader& r) { return error_of(r.read_i32()); }},
        {"u64 of seven bytes", 7, [](Reader& r) { return error_of(r.read_u64()); }},
        {"16-byte array of fifteen", 15, [](Reader& r) { return error_of(r.read_array<16>()); }},
        {"64-byte array of fifteen", 15, [](Reader& r) { return error_of(r.read_array<64>()); }},
        {"bytes16 length of one byte", 1, [](Reader& r) { return error_of(r.read_bytes16(9)); }},
    };
    const Bytes input(15, 0x00);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case sees only the first `available` bytes of the shared 15, so most reads fall
        // short by exactly one byte.
        Reader reader(ByteView(input).first(c.available));
        EXPECT_EQ(c.read(reader), WireError::Truncated);
        EXPECT_EQ(reader.position(), 0u);
    }
}

TEST(Reader, Bytes16ChecksItsLimitBeforeTheLength) {
    struct Case {
        const char* name;
        Bytes input;
        std::size_t max;
        std::expected<Bytes, WireError> expected;
        std::size_t position_after;
    };
    Bytes over_limit = {0x00, 0x81};
    over_limit.resize(2 + 129, 0x55);
    Bytes at_limit = {0x00, 0x80};
    at_limit.resize(2 + 128, 0x55);
    // A length of 0x0081 is 129, one over the limit of 128, and 0x0080 is just allowed and ends at
    // 2 + 128 = 130. FF FF with nothing behind it must give Invalid and not Truncated, which
    // proves that the limit is tested first. In the last case 10 bytes are declared and 9 are
    // there; the position returns to 0, so the length prefix is not consumed either.
    const Case cases[] = {
        {"length over the limit with the bytes present", over_limit, 128,
         std::unexpected(WireError::Invalid), 0},
        {"length over the limit without the bytes",
         {0xFF, 0xFF},
         1024,
         std::unexpected(WireError::Invalid),
         0},
        {"length at the limit", at_limit, 128, Bytes(128, 0x55), 130},
        {"empty string", {0x00, 0x00, 0x99}, 128, Bytes{}, 2},
        {"one byte short",
         {0x00, 0x0A, 1, 2, 3, 4, 5, 6, 7, 8, 9},
         1024,
         std::unexpected(WireError::Truncated),
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reader reader(c.input);
        EXPECT_EQ(reader.read_bytes16(c.max), c.expected);
        EXPECT_EQ(reader.position(), c.position_after);
    }
}

TEST(Reader, FinishRequiresEveryByteRead) {
    const Bytes input = {0x01, 0x02};
    Reader reader(input);
    ASSERT_TRUE(reader.read_u8());
    // One byte is still unread. The failed `finish` does not spoil the reader, which goes on to
    // read that byte.
    EXPECT_EQ(reader.finish(), std::unexpected(WireError::Invalid));
    ASSERT_TRUE(reader.read_u8());
    EXPECT_TRUE(reader.finish());
    EXPECT_TRUE(Reader(ByteView{}).finish());
}

TEST(Reader, ArraysAreCopiedAsTheyStand) {
    Bytes input(64);
    for (std::size_t i = 0; i < input.size(); ++i) {
        input[i] = static_cast<std::uint8_t>(i);
    }
    Reader reader(input);
    auto first = reader.read_array<32>();
    auto second = reader.read_array<32>();
    ASSERT_TRUE(first && second);
    EXPECT_EQ((*first)[0], 0);
    EXPECT_EQ((*first)[31], 31);
    EXPECT_EQ((*second)[0], 32);
    EXPECT_TRUE(reader.finish());
}

TEST(Writer, IntegersAreBigEndian) {
    Bytes out;
    Writer writer(out);
    writer.write_u64(1);
    writer.write_i16(-2);
    writer.write_i32(std::numeric_limits<std::int32_t>::min());
    writer.write_u16(0xBEEF);
    writer.write_u32(0x01020304);
    writer.write_u8(0x7F);
    // `write_raw` adds no length prefix, unlike `write_bytes16`.
    writer.write_raw(Bytes{0xAA, 0xBB});
    EXPECT_EQ(out, (Bytes{0, 0, 0,    0,    0, 0, 0, 1, 0xFF, 0xFE, 0x80, 0,
                          0, 0, 0xBE, 0xEF, 1, 2, 3, 4, 0x7F, 0xAA, 0xBB}));
}

TEST(Writer, Bytes16AtAndOverTheLengthLimit) {
    Bytes out = {0x42};
    Writer writer(out);
    // 65536 does not fit the 16-bit prefix. The byte already in the buffer must remain alone, so
    // the length is checked before anything is appended.
    EXPECT_EQ(writer.write_bytes16(Bytes(65536, 0x11)), std::unexpected(WireError::Invalid));
    EXPECT_EQ(out, Bytes{0x42});

    ASSERT_TRUE(writer.write_bytes16(Bytes(65535, 0x11)));
    ASSERT_EQ(out.size(), 1u + 65537u);
    EXPECT_EQ(out[1], 0xFF);
    EXPECT_EQ(out[2], 0xFF);
    EXPECT_EQ(out.back(), 0x11);
}

TEST(Writer, WhatItWritesReadsBack) {
    Bytes out;
    Writer writer(out);
    writer.write_i16(-12345);
    writer.write_i32(-7);
    ASSERT_TRUE(writer.write_bytes16(Bytes{9, 8, 7}));
    writer.write_u64(0xFEDCBA9876543210ull);

    Reader reader(out);
    EXPECT_EQ(reader.read_i16(), -12345);
    EXPECT_EQ(reader.read_i32(), -7);
    // The limit of 3 equals the stored length, so this also reads a string exactly at its limit.
    EXPECT_EQ(reader.read_bytes16(3), (Bytes{9, 8, 7}));
    EXPECT_EQ(reader.read_u64(), 0xFEDCBA9876543210ull);
    EXPECT_TRUE(reader.finish());
}

}  // namespace
}  // namespace kestrum::protocol
