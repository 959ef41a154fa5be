/*
 * Reads and writes the big-endian integers and length-prefixed byte strings that the protocol's
 * messages are made of. A Reader moves a position through borrowed input, with take as the bounds
 * check behind its integer reads, and a failed read leaves the position alone. A Writer appends to
 * the caller's vector and keeps no state of its own. The two mirror each other, so fields must be
 * read in the order they were written.
 */
#include "protocol/buf.hpp"

#include <limits>
#include <type_traits>

namespace kestrum::protocol {

namespace {

// Signed values are read as their unsigned bit pattern and then reinterpreted.
template <typename T>
T read_big_endian(ByteView bytes) {
    using Unsigned = std::make_unsigned_t<T>;
    Unsigned value = 0;
    for (std::uint8_t byte : bytes) {
        // The bytes 0x12, 0x34 give 0x12 and then 0x1234. The cast is needed because the shift
        // turns small types into int.
        value = static_cast<Unsigned>((value << 8) | byte);
    }
    return static_cast<T>(value);
}

template <typename T>
void append_big_endian(Bytes& out, T value) {
    // The shift is signed so that the loop can end below 0; for 32 bits it runs 24, 16, 8, 0.
    for (int shift = (sizeof(T) - 1) * 8; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

}  // namespace

std::expected<ByteView, WireError> Reader::take(std::size_t count) {
    if (remaining() < count) {
        return std::unexpected(WireError::Truncated);
    }
    // The result points into the input and is valid only as long as that is.
    ByteView bytes = input_.subspan(position_, count);
    position_ += count;
    return bytes;
}

template <typename T>
std::expected<T, WireError> Reader::read_integer() {
    auto bytes = take(sizeof(T));
    if (!bytes) {
        return std::unexpected(bytes.error());
    }
    return read_big_endian<T>(*bytes);
}

std::expected<std::uint8_t, WireError> Reader::read_u8() {
    return read_integer<std::uint8_t>();
}
std::expected<std::uint16_t, WireError> Reader::read_u16() {
    return read_integer<std::uint16_t>();
}
std::expected<std::int16_t, WireError> Reader::read_i16() {
    return read_integer<std::int16_t>();
}
std::expected<std::uint32_t, WireError> Reader::read_u32() {
    return read_integer<std::uint32_t>();
}
std::expected<std::int32_t, WireError> Reader::read_i32() {
    return read_integer<std::int32_t>();
}
std::expected<std::uint64_t, WireError> Reader::read_u64() {
    return read_integer<std::uint64_t>();
}

std::expected<Bytes, WireError> Reader::read_bytes16(std::size_t max) {
    if (remaining() < 2) {
        return std::unexpected(WireError::Truncated);
    }
    // The length is only peeked at, so that a failure below leaves the position before the field.
    std::uint16_t length = read_big_endian<std::uint16_t>(input_.subspan(position_, 2));
    if (length > max) {
        return std::unexpected(WireError::Invalid);
    }
    if (remaining() < 2 + std::size_t{length}) {
        return std::unexpected(WireError::Truncated);
    }
    position_ += 2;
    ByteView bytes = input_.subspan(position_, length);
    position_ += length;
    return Bytes(bytes.begin(), bytes.end());
}

std::expected<void, WireError> Reader::finish() const {
    if (position_ != input_.size()) {
        return std::unexpected(WireError::Invalid);
    }
    return {};
}

void Writer::write_u8(std::uint8_t value) {
    out_.push_back(value);
}
void Writer::write_u16(std::uint16_t value) {
    append_big_endian(out_, value);
}
void Writer::write_i16(std::int16_t value) {
    // The cast keeps the bit pattern: -2 goes out as 0xFFFE, and read_i16 turns it back into -2.
    write_u16(static_cast<std::uint16_t>(value));
}
void Writer::write_u32(std::uint32_t value) {
    append_big_endian(out_, value);
}
void Writer::write_i32(std::int32_t value) {
    write_u32(static_cast<std::uint32_t>(value));
}
void Writer::write_u64(std::uint64_t value) {
    append_big_endian(out_, value);
}
void Writer::write_raw(ByteView bytes) {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
}

std::expected<void, WireError> Writer::write_bytes16(ByteView bytes) {
    if (bytes.size() > std::numeric_limits<std::uint16_t>::max()) {
        return std::unexpected(WireError::Invalid);
    }
    write_u16(static_cast<std::uint16_t>(bytes.size()));
    write_raw(bytes);
    return {};
}

}  // namespace kestrum::protocol
