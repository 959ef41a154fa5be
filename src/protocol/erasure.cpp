/*
 * Builds parity shards as weighted sums of data shards over a 256-element field and solves for
 * lost shards from them. Multiplication goes through log and exp tables computed at compile time,
 * and bulk work uses a product table filled on first use. parity_row and recover both take their
 * weights from coefficient, so sender and receiver agree on the matrix without exchanging it.
 * recover subtracts the shards it has, inverts the small matrix left over and writes the rebuilt
 * shards last.
 */
#include "protocol/erasure.hpp"

#include <array>
#include <memory>
#include <utility>

namespace kestrum::protocol::erasure {

namespace {

// x^8 + x^4 + x^3 + x^2 + 1, with 2 as generator.
constexpr unsigned kPolynomial = 0x11d;

// exp[i] is 2 to the power i and log is its inverse. log[0] keeps its default 0, the same as
// log[1], so zero operands must be handled before any lookup.
struct Tables {
    std::array<std::uint8_t, 512> exp{};
    std::array<std::uint8_t, 256> log{};
};

constexpr Tables make_tables() {
    Tables tables;
    unsigned value = 1;
    for (unsigned i = 0; i < 255; ++i) {
        tables.exp[i] = static_cast<std::uint8_t>(value);
        tables.log[value] = static_cast<std::uint8_t>(i);
        value <<= 1;
        // Bit 8 means the value has left the byte range, and XOR with the polynomial reduces it:
        // 0x80 doubles to 0x100 and becomes 0x1d.
        if (value & 0x100) {
            value ^= kPolynomial;
        }
    }
    // Powers repeat every 255 steps. Two logs add up to at most 508, so the doubled table lets a
    // product be looked up without a modulo.
    for (unsigned i = 255; i < tables.exp.size(); ++i) {
        tables.exp[i] = tables.exp[i - 255];
    }
    return tables;
}

constexpr Tables kTables = make_tables();

// Every product, one row of 256 per factor: 64 KiB, made once.
const std::array<std::array<std::uint8_t, 256>, 256>& products() {
    static const auto table = [] {
        auto rows = std::make_unique<std::array<std::array<std::uint8_t, 256>, 256>>();
        // Both loops start at 1 because zero has no logarithm; row 0 and column 0 keep the zeros
        // that make_unique gave them.
        for (unsigned a = 1; a < 256; ++a) {
            for (unsigned b = 1; b < 256; ++b) {
                (*rows)[a][b] = kTables.exp[kTables.log[a] + kTables.log[b]];
            }
        }
        return rows;
    }();
    return *table;
}

// destination ^= factor * source, byte by byte, over the shorter of the two.
void multiply_add(std::span<std::uint8_t> destination, ByteView source, std::uint8_t factor) {
    if (factor == 0) {
        return;
    }
    // Picking the factor's row once leaves a single lookup per byte. Stopping at the shorter
    // length has the effect of padding a short source with zeros, since a zero byte adds nothing.
    const std::uint8_t* row = products()[factor].data();
    const std::size_t size = std::min(destination.size(), source.size());
    std::uint8_t* out = destination.data();
    const std::uint8_t* in = source.data();
    for (std::size_t i = 0; i < size; ++i) {
        out[i] ^= row[in[i]];
    }
}

// Inverts a square matrix in place (Gauss–Jordan); false when it is singular.
bool invert(std::vector<std::uint8_t>& matrix, std::size_t size) {
    // Starts as the identity and receives each row operation applied to `matrix`, so it holds the
    // inverse once `matrix` has been reduced to the identity.
    std::vector<std::uint8_t> result(size * size, 0);
    for (std::size_t i = 0; i < size; ++i) {
        result[i * size + i] = 1;
    }
    for (std::size_t column = 0; column < size; ++column) {
        std::size_t pivot = column;
        // Any nonzero entry will do as pivot, as field arithmetic is exact and has no rounding to
        // limit.
        while (pivot < size && matrix[pivot * size + column] == 0) {
            ++pivot;
        }
        if (pivot == size) {
            return false;
        }
        if (pivot != column) {
            for (std::size_t k = 0; k < size; ++k) {
                std::swap(matrix[pivot * size + k], matrix[column * size + k]);
                std::swap(result[pivot * size + k], result[column * size + k]);
            }
        }
        const std::uint8_t scale = inverse(matrix[column * size + column]);
        for (std::size_t k = 0; k < size; ++k) {
            matrix[column * size + k] = multiply(matrix[column * size + k], scale);
            result[column * size + k] = multiply(result[column * size + k], scale);
        }
        for (std::size_t other = 0; other < size; ++other) {
            // Read before the inner loop, which clears this very entry at k == column. Addition
            // and subtraction are both XOR here, so adding factor times the pivot row eliminates
            // the column.
            const std::uint8_t factor = matrix[other * size + column];
            if (other == column || factor == 0) {
                continue;
            }
            for (std::size_t k = 0; k < size; ++k) {
                matrix[other * size + k] ^= multiply(factor, matrix[column * size + k]);
                result[other * size + k] ^= multiply(factor, result[column * size + k]);
            }
        }
    }
    matrix = std::move(result);
    return true;
}

}  // namespace

std::uint8_t multiply(std::uint8_t a, std::uint8_t b) {
    if (a == 0 || b == 0) {
        return 0;
    }
    // For 2 and 0x80 the logs are 1 and 7, and exp[8] is 0x1d.
    return kTables.exp[kTables.log[a] + kTables.log[b]];
}

std::uint8_t inverse(std::uint8_t a) {
    // The logs of a number and its inverse add up to 255, the exponent of 1. For a = 1 this reads
    // exp[255], which the doubled table sets to 1.
    return kTables.exp[255 - kTables.log[a]];
}

std::uint8_t coefficient(std::size_t row, std::size_t data_index) {
    // Within a block that passes fits_block, 255 - row is at least the data count and so above
    // every data index. The XOR is then never 0, and inverse gets a valid argument.
    return inverse(static_cast<std::uint8_t>((255 - row) ^ data_index));
}

Bytes parity_row(std::span<const ByteView> data, std::size_t row, std::size_t shard_size) {
    Bytes parity(shard_size, 0);
    for (std::size_t j = 0; j < data.size(); ++j) {
        multiply_add(parity, data[j], coefficient(row, j));
    }
    return parity;
}

bool recover(std::vector<Bytes>& data, std::span<const ParityShard> parity,
             std::size_t shard_size) {
    std::vector<std::size_t> missing;
    for (std::size_t j = 0; j < data.size(); ++j) {
        // An empty entry is the mark of a lost shard, so a shard that did arrive must not be
        // passed in empty.
        if (data[j].empty()) {
            missing.push_back(j);
        } else if (data[j].size() != shard_size) {
            return false;
        }
    }
    if (missing.empty()) {
        return true;
    }
    if (parity.size() < missing.size()) {
        return false;
    }
    const std::size_t size = missing.size();
    // Only as many rows as there are lost shards are used, and later ones are ignored without
    // being checked.
    const auto rows = parity.first(size);
    for (const ParityShard& shard : rows) {
        if (shard.bytes.size() != shard_size || !fits_block(data.size(), shard.row)) {
            return false;
        }
    }

    // Each row's parity less what the shards we have contribute leaves a weighted sum of the
    // missing ones; the square Cauchy matrix of those weights is always invertible.
    std::vector<Bytes> remainders;
    remainders.reserve(size);
    std::vector<std::uint8_t> matrix(size * size);
    for (std::size_t i = 0; i < size; ++i) {
        Bytes remainder = rows[i].bytes;
        for (std::size_t j = 0; j < data.size(); ++j) {
            if (!data[j].empty()) {
                // XOR cancels a known shard's share of the parity. With shards 1 and 3 of 4 lost,
                // what remains is coefficient(row, 1) times shard 1 plus coefficient(row, 3) times
                // shard 3.
                multiply_add(remainder, data[j], coefficient(rows[i].row, j));
            }
        }
        remainders.push_back(std::move(remainder));
        for (std::size_t k = 0; k < size; ++k) {
            matrix[i * size + k] = coefficient(rows[i].row, missing[k]);
        }
    }
    if (!invert(matrix, size)) {
        return false;  // two rows with the same number
    }
    // The matrix now holds the inverse, so its row k combines the remainders into lost shard k.
    // `data` is first modified here, after the last failure exit, which keeps it unchanged
    // whenever false is returned.
    for (std::size_t k = 0; k < size; ++k) {
        Bytes rebuilt(shard_size, 0);
        for (std::size_t i = 0; i < size; ++i) {
            multiply_add(rebuilt, remainders[i], matrix[k * size + i]);
        }
        data[missing[k]] = std::move(rebuilt);
    }
    return true;
}

}  // namespace kestrum::protocol::erasure
