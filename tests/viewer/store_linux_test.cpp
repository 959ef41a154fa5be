/*
 * Checks what opening a store and saving pins leave on a Linux disk: permission bits, the key
 * file's bytes, the folder chosen without APPDATA, and the state after a write that stops partway.
 * The tests go through the store's functions and then inspect the files directly. Some change the
 * environment, a signal action or a resource limit for the whole process and put the old state
 * back before they end.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "store_fixture.hpp"
#include "viewer/store.hpp"

namespace kestrum::viewer {
namespace {

using testing::read_text;
using testing::StoreTest;

mode_t mode_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    // The mask drops the file type bits, so folders and files alike compare with plain modes such
    // as 0700.
    return info.st_mode & 0777;
}

TEST_F(StoreTest, FilesAndFolderAreOwnerOnly) {
    auto store = open_store(data_dir());
    ASSERT_TRUE(store.has_value());
    ASSERT_TRUE(save_pin(store->dir, store->pins, 1234567890, protocol::PublicKey{}).has_value());
    EXPECT_EQ(mode_of(data_dir()), 0700u);
    EXPECT_EQ(mode_of(data_dir() / "viewer.key"), 0600u);
    EXPECT_EQ(mode_of(data_dir() / "host-pins.txt"), 0600u);
}

TEST_F(StoreTest, FolderGivenWithATrailingSlashIsOwnerOnlyToo) {
    // Appending an empty component ends the path in a separator, and the last component of such a
    // path is empty rather than "Kestrum".
    auto dir = root_ / "Kestrum" / "";
    ASSERT_TRUE(open_store(dir).has_value());
    EXPECT_EQ(mode_of(root_ / "Kestrum"), 0700u);
}

TEST_F(StoreTest, KeyFileHoldsTheSeed) {
    auto store = open_store(data_dir());
    ASSERT_TRUE(store.has_value());
    const auto& seed = store->identity.secret_bytes();
    EXPECT_EQ(read_text(data_dir() / "viewer.key"), std::string(seed.begin(), seed.end()));
}

TEST_F(StoreTest, WithoutAppDataTheFolderIsInTheUsersDataHome) {
    testing::set_env("APPDATA", std::nullopt);
    const char* old_xdg = std::getenv("XDG_DATA_HOME");
    const char* old_home = std::getenv("HOME");
    // Held as copies because the pointers from getenv may dangle once the variables are changed
    // below.
    std::optional<std::filesystem::path> saved_xdg, saved_home;
    if (old_xdg) {
        saved_xdg = old_xdg;
    }
    if (old_home) {
        saved_home = old_home;
    }

    testing::set_env("XDG_DATA_HOME", root_ / "xdg");
    EXPECT_EQ(data_dir(), root_ / "xdg" / "Kestrum");

    // A relative value is passed over as if it were unset, so HOME decides.
    testing::set_env("XDG_DATA_HOME", std::filesystem::path("relative/is/ignored"));
    testing::set_env("HOME", root_ / "home");
    EXPECT_EQ(data_dir(), root_ / "home" / ".local" / "share" / "Kestrum");

    testing::set_env("XDG_DATA_HOME", std::nullopt);
    EXPECT_EQ(data_dir(), root_ / "home" / ".local" / "share" / "Kestrum");
    auto store = open_store(data_dir());
    EXPECT_TRUE(store.has_value());

    testing::set_env("XDG_DATA_HOME", saved_xdg);
    testing::set_env("HOME", saved_home);
}

// A write cut short (here by the file-size limit) leaves the previous pins file as it was and no
// temporary file behind.
TEST_F(StoreTest, FailingWriteLeavesTheOldPinsFile) {
    auto store = open_store(data_dir());
    ASSERT_TRUE(store.has_value());
    ASSERT_TRUE(save_pin(store->dir, store->pins, 1234567890, protocol::PublicKey{}).has_value());
    const std::string before = read_text(data_dir() / "host-pins.txt");

    struct sigaction ignore {
    }, previous{};
    // Going over the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets the
    // write fail with an error that save_pin can report.
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previous), 0);
    rlimit old_limit{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit small = old_limit;
    // One pin line is 10 digits, a space, 64 hex digits and a line feed, 76 bytes. The limit is
    // then 86, while two lines need 152, so the write starts but cannot finish.
    small.rlim_cur = before.size() + 10;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);

    auto saved = save_pin(store->dir, store->pins, 9876543210, protocol::PublicKey{});

    // Restored before the assertions, since a failing ASSERT returns at once and would leave the
    // limit on for later tests.
    setrlimit(RLIMIT_FSIZE, &old_limit);
    sigaction(SIGXFSZ, &previous, nullptr);

    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(read_text(data_dir() / "host-pins.txt"), before);
    // The two entries are the key and the pins file; a temporary file left behind would be a
    // third.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(data_dir()), {}), 2);
    EXPECT_EQ(store->pins.size(), 2u);
}

}  // namespace
}  // namespace kestrum::viewer
