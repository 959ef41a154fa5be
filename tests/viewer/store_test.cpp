#include "viewer/store.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "common/hex.hpp"
#include "store_fixture.hpp"
#include "viewer/dpapi.hpp"

namespace kestrum::viewer {
namespace {

using testing::read_text;
using testing::StoreTest;
using testing::write_text;

constexpr std::uint64_t kHostA = 1234567890;
constexpr std::uint64_t kHostB = 9876543210;

// Filling with one byte makes the key's hex form easy to write out: key_of(0xAA) is 64 times the
// letter a.
protocol::PublicKey key_of(std::uint8_t fill) {
    protocol::PublicKey key;
    key.fill(fill);
    return key;
}

// A set leaves the order of lines open, so tests using it do not depend on how the pins are
// sorted. Equal lines collapse into one.
std::set<std::string> lines_of(const std::string& text) {
    std::set<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.insert(line);
    }
    return lines;
}

std::set<std::string> folder_entries(const std::filesystem::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

TEST_F(StoreTest, DataFolderIsKestrumUnderAppData) {
    EXPECT_EQ(data_dir().value(), root_ / "Kestrum");
}

TEST_F(StoreTest, FirstRunCreatesTheKeyAndSecondRunReadsTheSameIdentity) {
    auto first = open_store(data_dir().value());
    ASSERT_TRUE(first.has_value()) << first.error().text;
    EXPECT_TRUE(std::filesystem::exists(data_dir().value() / "viewer.key"));
    EXPECT_FALSE(std::filesystem::exists(data_dir().value() / "host-pins.txt"));
    EXPECT_TRUE(first->pins.empty());

    auto second = open_store(data_dir().value());
    ASSERT_TRUE(second.has_value()) << second.error().text;
    EXPECT_EQ(second->identity.public_key(), first->identity.public_key());
    EXPECT_EQ(second->dir, data_dir().value());
}

TEST_F(StoreTest, MissingParentFoldersAreCreated) {
    auto dir = root_ / "deeper" / "still" / "Kestrum";
    ASSERT_TRUE(open_store(dir).has_value());
    EXPECT_TRUE(std::filesystem::exists(dir / "viewer.key"));
}

TEST_F(StoreTest, NonAsciiFolderNames) {
    auto appdata = root_ / std::filesystem::path(u8"Dätä-ключ-数据");
    testing::set_env("APPDATA", appdata);
    ASSERT_EQ(data_dir().value(), appdata / "Kestrum");
    auto first = open_store(data_dir().value());
    ASSERT_TRUE(first.has_value()) << first.error().text;
    ASSERT_TRUE(save_pin(data_dir().value(), first->pins, kHostA, key_of(7)).has_value());
    auto second = open_store(data_dir().value());
    ASSERT_TRUE(second.has_value()) << second.error().text;
    EXPECT_EQ(second->identity.public_key(), first->identity.public_key());
    EXPECT_EQ(second->pins.at(kHostA), key_of(7));
}

TEST_F(StoreTest, KeyOfWrongLengthIsCorruptAndLeftAlone) {
    // 31 and 33 sit on either side of the valid 32 bytes. The content goes through protect() so
    // that unprotecting it succeeds and the length alone is at fault.
    for (std::size_t length : {1u, 31u, 33u, 64u}) {
        SCOPED_TRACE(length);
        auto dir = root_ / ("case-" + std::to_string(length));
        std::filesystem::create_directories(dir);
        auto blob = protect(protocol::Bytes(length, 0x5A));
        ASSERT_TRUE(blob.has_value());
        write_text(dir / "viewer.key", std::string(blob->begin(), blob->end()));

        auto store = open_store(dir);
        ASSERT_FALSE(store.has_value());
        EXPECT_EQ(store.error().text, "viewer identity is corrupt");
        // The bytes must be unchanged: writing a new key over the file would silently give the
        // viewer another identity.
        EXPECT_EQ(read_text(dir / "viewer.key"), std::string(blob->begin(), blob->end()));
    }
}

TEST_F(StoreTest, UnreadableKeyFailsWithoutReplacingIt) {
    // A folder where the key file should be cannot be read as a file.
    std::filesystem::create_directories(data_dir().value() / "viewer.key");
    EXPECT_FALSE(open_store(data_dir().value()).has_value());
    EXPECT_TRUE(std::filesystem::is_directory(data_dir().value() / "viewer.key"));
}

TEST_F(StoreTest, DataFolderThatIsAFileFails) {
    write_text(root_ / "Kestrum", "not a folder");
    EXPECT_FALSE(open_store(data_dir().value()).has_value());
}

TEST_F(StoreTest, PinsFileLines) {
    const std::string lower(64, 'a');
    const std::string upper(64, 'A');
    // 22 characters and 42 times f make the 64 digits of a 32-byte key.
    const std::string mixed = "0123456789abcdefABCDEF" + std::string(42, 'f');
    struct Case {
        const char* name;
        std::string text;
        PinMap expected;
    };
    // A malformed line is skipped and never fails the load, so such cases expect an empty map or
    // just the good lines. The ID limit is tested on both sides: 18446744073709551615 is the
    // largest 64-bit value and is kept, while one more overflows and drops the line. Key digits
    // may be in either case, but there must be exactly 64.
    const std::vector<Case> cases = {
        {"plain", "1234567890 " + lower + "\n", {{kHostA, key_of(0xAA)}}},
        {"uppercase with carriage return",
         "1234567890 " + upper + "\r\n",
         {{kHostA, key_of(0xAA)}}},
        {"mixed case",
         "1234567890 " + mixed + "\n",
         {{kHostA, *common::hex_decode_array<32>(mixed)}}},
        {"no final line feed", "1234567890 " + lower, {{kHostA, key_of(0xAA)}}},
        {"tabs, runs of spaces, leading blanks",
         " \t1234567890 \t  " + lower + "  \n",
         {{kHostA, key_of(0xAA)}}},
        {"unicode space between fields",
         "1234567890\u3000" + lower + "\n",
         {{kHostA, key_of(0xAA)}}},
        {"fields after the second are ignored",
         "1234567890 " + lower + " extra words\n",
         {{kHostA, key_of(0xAA)}}},
        {"plus sign", "+1234567890 " + lower + "\n", {{kHostA, key_of(0xAA)}}},
        {"any 64-bit number",
         "5 " + lower + "\n18446744073709551615 " + lower + "\n",
         {{5, key_of(0xAA)}, {18446744073709551615ull, key_of(0xAA)}}},
        {"63 digits", "1234567890 " + lower.substr(1) + "\n", {}},
        {"65 digits", "1234567890 " + lower + "a\n", {}},
        {"non-hex digit", "1234567890 " + lower.substr(1) + "g\n", {}},
        {"non-numeric id", "12345x7890 " + lower + "\n", {}},
        {"negative id", "-1234567890 " + lower + "\n", {}},
        {"lone plus", "+ " + lower + "\n", {}},
        {"id beyond 64 bits", "18446744073709551616 " + lower + "\n", {}},
        {"single field", "1234567890\n", {}},
        {"key only", lower + "\n", {}},
        {"blank lines", "\n\r\n  \n", {}},
        {"later line wins",
         "1234567890 " + lower + "\n9876543210 " + lower + "\n1234567890 " + std::string(64, 'b') +
             "\n",
         {{kHostA, key_of(0xBB)}, {kHostB, key_of(0xAA)}}},
        {"bad lines between good ones",
         "junk\n1234567890 " + lower + "\nmore junk here\n9876543210 " + upper + "\n",
         {{kHostA, key_of(0xAA)}, {kHostB, key_of(0xAA)}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(root_ / "pins.txt", c.text);
        auto pins = load_pins(root_ / "pins.txt");
        ASSERT_TRUE(pins.has_value()) << pins.error().text;
        // Comparing whole maps also catches a pin that should not have been read.
        EXPECT_EQ(*pins, c.expected);
    }
}

TEST_F(StoreTest, MissingPinsFileIsEmptyAndInvalidUtf8Fails) {
    auto missing = load_pins(root_ / "absent.txt");
    ASSERT_TRUE(missing.has_value());
    EXPECT_TRUE(missing->empty());

    ASSERT_TRUE(open_store(data_dir().value()).has_value());
    write_text(data_dir().value() / "host-pins.txt",
               "1234567890 " + std::string(64, 'a') + "\n\xC3\x28\n");
    EXPECT_FALSE(load_pins(data_dir().value() / "host-pins.txt").has_value());
    EXPECT_FALSE(open_store(data_dir().value()).has_value());
}

std::string repeat(std::string_view unit, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += unit;
    }
    return out;
}

TEST_F(StoreTest, SaveRewritesTheFileNormalised) {
    ASSERT_TRUE(open_store(data_dir().value()).has_value());
    write_text(data_dir().value() / "host-pins.txt", "1234567890 " + std::string(64, 'A') + "\r\n" +
                                                         "garbage line\n" + "1234567890 " +
                                                         std::string(64, 'C') + " trailing\r\n");
    auto store = open_store(data_dir().value());
    ASSERT_TRUE(store.has_value());
    EXPECT_EQ(store->pins.at(kHostA), key_of(0xCC));

    ASSERT_TRUE(save_pin(store->dir, store->pins, kHostB, key_of(0x0F)).has_value());
    std::string text = read_text(data_dir().value() / "host-pins.txt");
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(lines_of(text), (std::set<std::string>{"1234567890 " + std::string(64, 'c'),
                                                     "9876543210 " + repeat("0f", 32)}));
    EXPECT_EQ(store->pins.size(), 2u);
}

TEST_F(StoreTest, FirstPinCreatesThePinsFileAndSurvivesReopening) {
    auto store = open_store(data_dir().value());
    ASSERT_TRUE(store.has_value());
    ASSERT_TRUE(save_pin(store->dir, store->pins, kHostA, key_of(1)).has_value());
    EXPECT_EQ(read_text(data_dir().value() / "host-pins.txt"),
              "1234567890 " + repeat("01", 32) + "\n");

    // Pinning again replaces the key rather than adding a line.
    ASSERT_TRUE(save_pin(store->dir, store->pins, kHostA, key_of(2)).has_value());
    EXPECT_EQ(read_text(data_dir().value() / "host-pins.txt"),
              "1234567890 " + repeat("02", 32) + "\n");

    auto reopened = open_store(data_dir().value());
    ASSERT_TRUE(reopened.has_value());
    EXPECT_EQ(reopened->pins, (PinMap{{kHostA, key_of(2)}}));
}

TEST_F(StoreTest, TwoViewersInOneFolderKeepEachOthersPins) {
    auto first = open_store(data_dir().value());
    auto second = open_store(data_dir().value());
    ASSERT_TRUE(first.has_value() && second.has_value());

    ASSERT_TRUE(save_pin(first->dir, first->pins, kHostA, key_of(0xA1)).has_value());
    ASSERT_TRUE(save_pin(second->dir, second->pins, kHostB, key_of(0xB2)).has_value());

    auto reopened = open_store(data_dir().value());
    ASSERT_TRUE(reopened.has_value());
    EXPECT_EQ(reopened->pins, (PinMap{{kHostA, key_of(0xA1)}, {kHostB, key_of(0xB2)}}));
    // Each in-memory copy holds only what it pinned itself.
    EXPECT_EQ(first->pins, (PinMap{{kHostA, key_of(0xA1)}}));
    EXPECT_EQ(second->pins, (PinMap{{kHostB, key_of(0xB2)}}));
}

TEST_F(StoreTest, CopiesAreIndependent) {
    auto store = open_store(data_dir().value());
    ASSERT_TRUE(store.has_value());
    ViewerStore copy = *store;
    ASSERT_TRUE(save_pin(copy.dir, copy.pins, kHostA, key_of(3)).has_value());
    EXPECT_TRUE(store->pins.empty());
    EXPECT_EQ(copy.identity.public_key(), store->identity.public_key());
    EXPECT_EQ(copy.identity.sign(protocol::Bytes{1, 2, 3}),
              store->identity.sign(protocol::Bytes{1, 2, 3}));
}

TEST_F(StoreTest, ForgetPin) {
    auto store = open_store(data_dir().value());
    ASSERT_TRUE(store.has_value());
    ASSERT_TRUE(save_pin(store->dir, store->pins, kHostA, key_of(1)).has_value());
    ASSERT_TRUE(save_pin(store->dir, store->pins, kHostB, key_of(2)).has_value());

    auto other = open_store(data_dir().value());
    ASSERT_TRUE(other.has_value());
    auto forgotten = forget_pin(other->dir, other->pins, kHostA);
    ASSERT_TRUE(forgotten.has_value());
    EXPECT_TRUE(*forgotten);
    EXPECT_EQ(other->pins, (PinMap{{kHostB, key_of(2)}}));
    EXPECT_EQ(read_text(data_dir().value() / "host-pins.txt"),
              "9876543210 " + repeat("02", 32) + "\n");

    auto again = forget_pin(other->dir, other->pins, kHostA);
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(*again);

    // A pin forgotten elsewhere is not brought back by a later save from an older copy.
    ASSERT_TRUE(save_pin(store->dir, store->pins, 1111111111, key_of(4)).has_value());
    auto reopened = open_store(data_dir().value());
    ASSERT_TRUE(reopened.has_value());
    EXPECT_EQ(reopened->pins, (PinMap{{kHostB, key_of(2)}, {1111111111, key_of(4)}}));
}

TEST_F(StoreTest, StaleTemporaryFilesDoNotMatterAndNoneAreLeft) {
    std::filesystem::create_directories(data_dir().value());
    // Leftovers of an earlier crash, named the way the writer names its own, also with this
    // process's id as a reused one would be.
    std::set<std::string> stale;
    for (unsigned long pid : {1ul, testing::current_pid()}) {
        for (const char* name : {"viewer.key", "host-pins.txt"}) {
            for (int i = 0; i < 40; ++i) {
                std::string file = std::string(".") + name + "." + std::to_string(pid) + "-" +
                                   std::to_string(i) + "-0.tmp";
                write_text(data_dir().value() / file, "half written");
                stale.insert(file);
            }
        }
    }
    auto store = open_store(data_dir().value());
    ASSERT_TRUE(store.has_value());
    ASSERT_TRUE(save_pin(store->dir, store->pins, kHostA, key_of(1)).has_value());
    ASSERT_TRUE(save_pin(store->dir, store->pins, kHostB, key_of(2)).has_value());

    std::set<std::string> expected = stale;
    expected.insert({"viewer.key", "host-pins.txt"});
    EXPECT_EQ(folder_entries(data_dir().value()), expected);
    auto reopened = open_store(data_dir().value());
    ASSERT_TRUE(reopened.has_value());
    EXPECT_EQ(reopened->identity.public_key(), store->identity.public_key());
    EXPECT_EQ(reopened->pins.size(), 2u);
}

TEST_F(StoreTest, FailedSaveKeepsThePinInMemory) {
    auto store = open_store(data_dir().value());
    ASSERT_TRUE(store.has_value());
    // The pins file's place is taken by a folder, so it can be neither read nor replaced.
    std::filesystem::create_directories(data_dir().value() / "host-pins.txt");
    EXPECT_FALSE(save_pin(store->dir, store->pins, kHostA, key_of(9)).has_value());
    EXPECT_EQ(store->pins, (PinMap{{kHostA, key_of(9)}}));
}

}  // namespace
}  // namespace kestrum::viewer
