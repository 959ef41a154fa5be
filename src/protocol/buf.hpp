#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

namespace kestrum::protocol {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The one-byte error code shared by every decoder and encoder of the protocol.
enum class WireError : std::uint8_t { Truncated = 0, Invalid = 1, UnknownTag = 2 };

// In a function returning std::expected: declares `var` with the value of the expected
// expression `expr`, or returns its error.
#define KESTRUM_TRY(var, expr)                        \
    auto var##_result = (expr);                       \
    if (!var##_result) {                              \
        return std::unexpected(var##_result.error()); \
    }                                                 \
    auto var = std::move(*var##_result)

// Reads one message from a borrowed byte slice. Every read checks the remaining length first
// and advances only when it succeeds.
class Reader {
  public:
    explicit Reader(ByteView input) : input_(input) {}

    std::expected<std::uint8_t, WireError> read_u8();
    std::expected<std::uint16_t, WireError> read_u16();
    std::expected<std::int16_t, WireError> read_i16();
    std::expected<std::uint32_t, WireError> read_u32();
    std::expected<std::int32_t, WireError> read_i32();
    std::expected<std::uint64_t, WireError> read_u64();

    template <std::size_t N>
    std::expected<std::array<std::uint8_t, N>, WireError> read_array() {
        auto bytes = take(N);
        if (!bytes) {
            return std::unexpected(bytes.error());
        }
        std::array<std::uint8_t, N> out{};
        std::copy(bytes->begin(), bytes->end(), out.begin());
        return out;
    }

    // A 16-bit length L, then L bytes. L above `max` is Invalid even when the bytes are there.
    std::expected<Bytes, WireError> read_bytes16(std::size_t max);

    // Succeeds only when every byte has been read.
    std::expected<void, WireError> finish() const;

    std::size_t remaining() const { return input_.size() - position_; }
    std::size_t position() const { return position_; }

  private:
    std::expected<ByteView, WireError> take(std::size_t count);
    template <typename T>
    std::expected<T, WireError> read_integer();

    ByteView input_;
    std::size_t position_ = 0;
};

// Appends fields to a caller-owned byte vector.
class Writer {
  public:
    explicit Writer(Bytes& out) : out_(out) {}

    void write_u8(std::uint8_t value);
    void write_u16(std::uint16_t value);
    void write_i16(std::int16_t value);
    void write_u32(std::uint32_t value);
    void write_i32(std::int32_t value);
    void write_u64(std::uint64_t value);
    void write_raw(ByteView bytes);

    // Fails with Invalid, appending nothing, when `bytes` is longer than 65535.
    std::expected<void, WireError> write_bytes16(ByteView bytes);

  private:
    Bytes& out_;
};

}  // namespace kestrum::protocol
