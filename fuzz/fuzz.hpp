#pragma once

// Shared pieces of the fuzz targets. Each target defines LLVMFuzzerTestOneInput and seeds();
// driver.cpp runs a target for a bounded number of inputs where libFuzzer is not available.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace kestrum::fuzz {

using Input = std::vector<std::uint8_t>;

// A few valid inputs of the target's own format, for the driver to start its mutations from.
std::vector<Input> seeds();

// A broken invariant: reported and ended like a crash, so the driver keeps the input.
[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

inline void check(bool ok, const char* what) {
    if (!ok) {
        fail(what);
    }
}

// Takes fields from the front of the input; once it runs out every field reads as zero and
// every byte string as empty, so targets never have to test for the end themselves.
class Source {
  public:
    Source(const std::uint8_t* data, std::size_t size) : rest_(data, size) {}

    bool empty() const { return rest_.empty(); }
    std::size_t remaining() const { return rest_.size(); }

    std::uint8_t u8() {
        if (rest_.empty()) {
            return 0;
        }
        std::uint8_t value = rest_.front();
        rest_ = rest_.subspan(1);
        return value;
    }
    std::uint16_t u16() {
        std::uint16_t high = u8();
        return static_cast<std::uint16_t>((high << 8) | u8());
    }
    std::uint32_t u32() {
        std::uint32_t high = u16();
        return (high << 16) | u16();
    }
    std::uint64_t u64() {
        std::uint64_t high = u32();
        return (high << 32) | u32();
    }

    // Up to `count` bytes; fewer when the input ends first.
    std::span<const std::uint8_t> bytes(std::size_t count) {
        count = std::min(count, rest_.size());
        auto out = rest_.first(count);
        rest_ = rest_.subspan(count);
        return out;
    }
    std::span<const std::uint8_t> rest() { return bytes(rest_.size()); }

  private:
    std::span<const std::uint8_t> rest_;
};

// The sizes a stream is fed to a decoder in, chosen by one input byte: 0 feeds it whole, any
// other value in pieces of 1 to pattern + 1 bytes that follow a sequence of the pattern's own.
class ChunkSizes {
  public:
    explicit ChunkSizes(std::uint8_t pattern)
        : pattern_(pattern), state_(pattern * 2654435761u + 1) {}

    // The next piece of a stream with `left` bytes still to feed.
    std::size_t next(std::size_t left) {
        state_ = state_ * 1103515245u + 12345u;
        const std::size_t size = pattern_ == 0 ? left : 1 + (state_ >> 16) % (pattern_ + 1u);
        return std::min(size, left);
    }

  private:
    std::uint8_t pattern_;
    std::uint32_t state_;
};

// Appends big-endian fields when writing seeds.
inline void put_be(Input& out, std::uint64_t value, std::size_t width) {
    for (std::size_t i = width; i-- > 0;) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

}  // namespace kestrum::fuzz
