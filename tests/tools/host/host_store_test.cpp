/*
 * Exercises what the host keeps on disk, namely its key and its id, along with the choice of data
 * folder, the display form of an id and the choice of password. The store tests work in a
 * throwaway folder and look at file sizes, modes and contents directly, so they check what is
 * really on disk and not only what the store returns. Environment values are passed in, which
 * keeps the real environment out of the results.
 */
#include "host_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <set>

#include "password.hpp"
#include "protocol/random.hpp"

namespace kestrum::tools {
namespace {

namespace fs = std::filesystem;

// Gives a test its own folder and removes it with all its contents at the end of the scope.
// Objects using the folder should be declared after it.
class TempFolder {
  public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "kestrum-host-test.XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs a writable string.
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempFolder() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    // The mask drops the file type but keeps setuid, setgid and sticky next to the permissions, so
    // a stray special bit fails the comparison as well.
    return info.st_mode & 07777;
}

void write_text(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

TEST(HostStore, CreatesAPrivateFolderAndKeyAndKeepsTheKeyAcrossOpenings) {
    TempFolder temp;
    // Neither folder exists yet, so open() has to create the parent too.
    const fs::path folder = temp.path() / "nested" / "kestrum-host";
    auto store = HostStore::open(folder);
    ASSERT_TRUE(store.has_value()) << store.error();
    EXPECT_EQ(mode_of(folder), 0700u);

    auto key = store->load_or_create_key();
    ASSERT_TRUE(key.has_value()) << key.error();
    EXPECT_EQ(fs::file_size(store->key_path()), 32u);
    EXPECT_EQ(mode_of(store->key_path()), 0600u);

    // A second store on the same folder has to get the key from disk, not from the first store's
    // memory.
    auto again = HostStore::open(folder)->load_or_create_key();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *key);
    // Nothing but the key itself is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST(HostStore, TightensAFolderThatOthersCouldRead) {
    TempFolder temp;
    fs::create_directories(temp.path() / "open");
    ::chmod((temp.path() / "open").c_str(), 0755);
    ASSERT_TRUE(HostStore::open(temp.path() / "open").has_value());
    EXPECT_EQ(mode_of(temp.path() / "open"), 0700u);
}

TEST(HostStore, KeepsAKeyFileOfTheWrongSizeAndReportsIt) {
    TempFolder temp;
    auto store = HostStore::open(temp.path());
    ASSERT_TRUE(store.has_value());
    // Five bytes cannot be the 32-byte key. The call must fail and leave the file as it was, since
    // writing a new key over it would destroy what was there.
    write_text(store->key_path(), "short");
    EXPECT_FALSE(store->load_or_create_key().has_value());
    EXPECT_EQ(fs::file_size(store->key_path()), 5u);
}

TEST(HostStore, HostIdRoundTripsAndBadFilesReadAsNone) {
    TempFolder temp;
    auto store = HostStore::open(temp.path());
    ASSERT_TRUE(store.has_value());
    EXPECT_FALSE(store->load_host_id().has_value());

    ASSERT_TRUE(store->save_host_id(1234567890).has_value());
    EXPECT_EQ(store->load_host_id(), 1234567890u);
    EXPECT_EQ(mode_of(store->id_path()), 0600u);
    // This id is above 4,294,967,295, so it would be cut short if any step went through 32 bits.
    // It also shows that a second save replaces the first.
    ASSERT_TRUE(store->save_host_id(9876543210).has_value());
    EXPECT_EQ(store->load_host_id(), 9876543210u);

    // A valid file holds ten digits, the first not zero, with or without a newline. Nine or eleven
    // digits, or a letter among them, read as no id.
    const std::map<std::string, std::optional<std::uint64_t>> contents = {
        {"1234567890\n", 1234567890},
        {"1234567890", 1234567890},
        {"0123456789\n", std::nullopt},
        {"123456789\n", std::nullopt},
        {"12345678901\n", std::nullopt},
        {"12345x7890\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : contents) {
        write_text(store->id_path(), text);
        EXPECT_EQ(store->load_host_id(), expected) << "contents: " << text;
    }
}

TEST(HostStore, AtomicWriteReplacesTheWholeFile) {
    TempFolder temp;
    const fs::path path = temp.path() / "file";
    // The old content is longer on purpose: writing over it in place without truncating would
    // leave "newuch longer old content".
    write_text(path, "a much longer old content");
    const std::uint8_t bytes[] = {'n', 'e', 'w'};
    ASSERT_TRUE(write_file_atomically(path, bytes).has_value());
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "new");
    EXPECT_EQ(mode_of(path), 0600u);
    // A missing parent folder is an error here; only open() creates folders.
    EXPECT_FALSE(write_file_atomically(temp.path() / "missing" / "file", bytes).has_value());
}

TEST(DefaultDataFolder, FollowsXdgDataHomeThenHome) {
    using Env = std::map<std::string, std::string, std::less<>>;
    auto lookup = [](const Env& env) -> EnvironmentLookup {
        // The map is captured by copy, because the one passed in is a temporary. The transparent
        // std::less<> lets find() take the string_view without building a string.
        return [env](std::string_view name) -> std::optional<std::string> {
            auto it = env.find(name);
            return it == env.end() ? std::nullopt : std::optional(it->second);
        };
    };
    EXPECT_EQ(*default_data_folder(lookup({{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/home/u"}})),
              fs::path("/x/data/kestrum-host"));
    // A relative XDG_DATA_HOME is ignored and HOME is used in its place.
    EXPECT_EQ(*default_data_folder(lookup({{"XDG_DATA_HOME", "relative"}, {"HOME", "/home/u"}})),
              fs::path("/home/u/.local/share/kestrum-host"));
    EXPECT_EQ(*default_data_folder(lookup({{"HOME", "/home/u"}})),
              fs::path("/home/u/.local/share/kestrum-host"));
    EXPECT_FALSE(default_data_folder(lookup({})).has_value());
}

TEST(FormatHostId, GroupsTheDigitsThreeThreeFour) {
    EXPECT_EQ(format_host_id(1234567890), "123 456 7890");
    EXPECT_EQ(format_host_id(9999999999), "999 999 9999");
}

TEST(Password, GeneratedPasswordsUseTheAlphabetAndDiffer) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const std::string password = generate_password();
        ASSERT_EQ(password.size(), 10u);
        for (char c : password) {
            EXPECT_NE(kPasswordAlphabet.find(c), std::string_view::npos) << c;
        }
        seen.insert(password);
    }
    EXPECT_EQ(seen.size(), 50u);
}

TEST(Password, EnvironmentValueIsTrimmedAndMustBe8To128Bytes) {
    // Trimming comes before the length check: "   1234567   " has 13 bytes but only 7 after
    // trimming, so it is refused. Spaces inside the value stay.
    const struct {
        std::string value;
        std::optional<std::string> expected;
    } cases[] = {
        {"correct horse", "correct horse"},
        {"  12345678\n", "12345678"},
        {"1234567", std::nullopt},
        {"   1234567   ", std::nullopt},
        {std::string(128, 'p'), std::string(128, 'p')},
        {std::string(129, 'p'), std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto chosen = choose_password(c.value);
        ASSERT_EQ(chosen.has_value(), c.expected.has_value()) << c.value;
        if (chosen) {
            EXPECT_EQ(chosen->text, *c.expected);
            EXPECT_FALSE(chosen->generated);
        }
    }
    // With no value at all a password is made up, and the flag tells the caller so.
    auto generated = choose_password(std::nullopt);
    ASSERT_TRUE(generated.has_value());
    EXPECT_TRUE(generated->generated);
}

}  // namespace
}  // namespace kestrum::tools
