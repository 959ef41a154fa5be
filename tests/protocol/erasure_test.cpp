/*
 * Checks the byte-sized field arithmetic and the Reed-Solomon coding that repairs lost shards. The
 * usual path is to make pseudorandom data shards, compute parity rows over them, empty some shards
 * to mark them as lost, and let recover fill them in place from the rows that arrived. Refusals
 * are tested as well, including that they leave the shards as they were.
 */
#include "protocol/erasure.hpp"

#include <gtest/gtest.h>

#include <random>

namespace kestrum::protocol::erasure {
namespace {

TEST(GaloisField, MultiplicationAndInverse) {
    // 2 · 0x80 overflows into the reducing polynomial 0x11d.
    EXPECT_EQ(multiply(2, 0x80), 0x1d);
    // Zero is tested apart from the loop because it has no inverse.
    EXPECT_EQ(multiply(0, 0x53), 0);
    // The counter is wider than a byte on purpose: a std::uint8_t would wrap from 255 to 0 and the
    // loop would not end.
    for (unsigned a = 1; a < 256; ++a) {
        ASSERT_EQ(multiply(static_cast<std::uint8_t>(a), inverse(static_cast<std::uint8_t>(a))), 1)
            << a;
    }
}

// The generator's sequence is set by the standard, so a given seed produces the same shards on
// every run and platform.
std::vector<Bytes> random_shards(std::size_t count, std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<Bytes> shards(count, Bytes(size));
    for (Bytes& shard : shards) {
        for (auto& byte : shard) {
            byte = static_cast<std::uint8_t>(random());
        }
    }
    return shards;
}

std::vector<ParityShard> parity_of(const std::vector<Bytes>& data, std::size_t rows,
                                   std::size_t size) {
    // The views point into data, which must outlive the loop below.
    const std::vector<ByteView> views(data.begin(), data.end());
    std::vector<ParityShard> out;
    for (std::size_t row = 0; row < rows; ++row) {
        // Rows are stored in order from 0, so the position in the result equals the row number and
        // callers can pick a row by index.
        out.push_back({row, parity_row(views, row, size)});
    }
    return out;
}

TEST(ReedSolomon, RebuildsAnyMissingSetUpToTheParityRows) {
    struct Case {
        std::size_t data;
        std::size_t rows;
        std::vector<std::size_t> lost;
        std::vector<std::size_t> rows_used;  // which parity rows arrive
    };
    // The number of rows used equals the number of shards lost, the least that can work. In the
    // last two cases data and parity add up to 255 shards.
    const std::vector<Case> cases = {
        {1, 1, {0}, {0}},               // a frame of one fragment
        {5, 2, {0, 4}, {0, 1}},         // first and last
        {5, 2, {2}, {1}},               // a later row alone
        {10, 3, {1, 2, 3}, {0, 1, 2}},  // a run
        {200, 55, {0, 50, 99, 100, 199}, {3, 7, 20, 40, 54}},
        {250, 5, {0, 1, 2, 3, 4}, {0, 1, 2, 3, 4}},  // the largest block with parity
    };
    for (const Case& c : cases) {
        const std::size_t size = 37;
        const auto original = random_shards(c.data, size, static_cast<unsigned>(c.data));
        const auto parity = parity_of(original, c.rows, size);
        auto damaged = original;
        for (std::size_t j : c.lost) {
            // An empty shard is how recover learns which positions to rebuild.
            damaged[j].clear();
        }
        std::vector<ParityShard> arrived;
        for (std::size_t row : c.rows_used) {
            arrived.push_back(parity[row]);
        }
        ASSERT_TRUE(recover(damaged, arrived, size)) << c.data << " shards";
        EXPECT_EQ(damaged, original) << c.data << " shards";
    }
}

TEST(ReedSolomon, FewerRowsThanMissingShardsChangeNothing) {
    const auto original = random_shards(8, 16, 1);
    const auto parity = parity_of(original, 2, 16);
    auto damaged = original;
    damaged[1].clear();
    damaged[2].clear();
    damaged[3].clear();
    // Three shards are missing and two rows are present, which leaves more unknowns than
    // equations. The copy shows that no shard is filled in partly before the refusal.
    const auto before = damaged;
    EXPECT_FALSE(recover(damaged, parity, 16));
    EXPECT_EQ(damaged, before);
}

TEST(ReedSolomon, RejectsWrongSizesAndRepeatedRows) {
    const auto original = random_shards(4, 16, 2);
    auto parity = parity_of(original, 2, 16);
    auto damaged = original;
    damaged[0].clear();
    damaged[1].clear();

    auto short_row = parity;
    short_row[0].bytes.pop_back();
    EXPECT_FALSE(recover(damaged, short_row, 16));

    auto repeated = parity;
    // The same row twice adds no new equation, so two missing shards cannot be solved even though
    // the row count looks sufficient.
    repeated[1] = repeated[0];
    EXPECT_FALSE(recover(damaged, repeated, 16));

    auto long_shard = damaged;
    // Shard 2 is present but 17 bytes long, over the stated size of 16. The change is made on a
    // copy, so damaged stays usable.
    long_shard[2].push_back(0);
    EXPECT_FALSE(recover(long_shard, parity, 16));
    // The same vector has been through two refused calls by now, so success here also shows that
    // they did not spoil it.
    EXPECT_TRUE(recover(damaged, parity, 16));
    EXPECT_EQ(damaged, original);
}

TEST(ReedSolomon, ShortDataShardsCountAsZeroPadded) {
    const std::vector<Bytes> data = {{1, 2, 3}, {4}};
    const std::vector<ByteView> views(data.begin(), data.end());
    const std::vector<Bytes> padded = {{1, 2, 3}, {4, 0, 0}};
    const std::vector<ByteView> padded_views(padded.begin(), padded.end());
    // With a size of 3 the shard {4} counts as {4, 0, 0}, so senders need not pad a short last
    // shard themselves.
    EXPECT_EQ(parity_row(views, 0, 3), parity_row(padded_views, 0, 3));
}

}  // namespace
}  // namespace kestrum::protocol::erasure
