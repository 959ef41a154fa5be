#pragma once

// A systematic Reed–Solomon erasure code over GF(2^8) with a Cauchy generator: a block of up
// to 255 data shards gets up to 256 - n parity rows, and any n of the n + rows shards give the
// data back. Parity row r weighs data shard j with 1 / (x_r + y_j), where x_r = 255 - r and
// y_j = j, so a row's coefficients do not depend on how many rows the sender made.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "protocol/buf.hpp"

namespace kestrum::protocol::erasure {

inline constexpr std::size_t kMaxBlockShards = 256;  // data shards plus parity rows

// Whether a block of `data_count` data shards can have a parity row `row`.
constexpr bool fits_block(std::size_t data_count, std::size_t row) {
    return data_count >= 1 && data_count + row < kMaxBlockShards;
}

std::uint8_t multiply(std::uint8_t a, std::uint8_t b);
std::uint8_t inverse(std::uint8_t a);  // a must not be 0
std::uint8_t coefficient(std::size_t row, std::size_t data_index);

// Parity row `row` of the data shards, `shard_size` bytes long; a data shard shorter than
// that counts as padded with zero bytes. The block must fit (fits_block).
Bytes parity_row(std::span<const ByteView> data, std::size_t row, std::size_t shard_size);

struct ParityShard {
    std::size_t row = 0;
    Bytes bytes;  // shard_size bytes
};

// Rebuilds the missing data shards of a block (empty entries of `data`, the others exactly
// `shard_size` bytes) from the parity rows given. Returns false, leaving `data` unchanged,
// when fewer parity rows than missing shards are given or a shard has the wrong size.
bool recover(std::vector<Bytes>& data, std::span<const ParityShard> parity, std::size_t shard_size);

}  // namespace kestrum::protocol::erasure
