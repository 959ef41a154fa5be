#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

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
    auto store = open_store(data_dir().value());
    ASSERT_TRUE(store.has_value());
    ASSERT_TRUE(save_pin(store->dir, store->pins, 1234567890, protocol::PublicKey{}).has_value());
    EXPECT_EQ(mode_of(data_dir().value()), 0700u);
    EXPECT_EQ(mode_of(data_dir().value() / "viewer.key"), 0600u);
    EXPECT_EQ(mode_of(data_dir().value() / "host-pins.txt"), 0600u);
}

TEST_F(StoreTest, FolderGivenWithATrailingSlashIsOwnerOnlyToo) {
    // Appending an empty component ends the path in a separator, and the last component of such a
    // path is empty rather than "Kestrum".
    auto dir = root_ / "Kestrum" / "";
    ASSERT_TRUE(open_store(dir).has_value());
    EXPECT_EQ(mode_of(root_ / "Kestrum"), 0700u);
}

TEST_F(StoreTest, KeyFileHoldsTheSeed) {
    auto store = open_store(data_dir().value());
    ASSERT_TRUE(store.has_value());
    const auto& seed = store->identity.secret_bytes();
    EXPECT_EQ(read_text(data_dir().value() / "viewer.key"), std::string(seed.begin(), seed.end()));
}

// The user's home as the password database has it; nothing when it has none.
std::optional<std::filesystem::path> home_in_the_password_database() {
    const passwd* entry = getpwuid(getuid());
    if (entry == nullptr || entry->pw_dir == nullptr || entry->pw_dir[0] != '/') {
        return std::nullopt;
    }
    return std::filesystem::path(entry->pw_dir);
}

// APPDATA, else XDG_DATA_HOME, else HOME, else the password database. A value that is empty or
// relative would put the key and the pins wherever the viewer was started, so it counts as
// unset.
TEST_F(StoreTest, TheDataFolderIsUnderTheFirstAbsoluteFolderTheEnvironmentGives) {
    testing::EnvironmentKeeper keeper{"APPDATA", "XDG_DATA_HOME", "HOME"};
    using Value = std::optional<std::filesystem::path>;  // none: unset
    const auto appdata = root_ / "appdata";
    const auto xdg = root_ / "xdg";
    const auto home = root_ / "home";
    const auto in_home = home / ".local" / "share" / "Kestrum";
    const auto user_home = home_in_the_password_database();
    const Value in_user_home =
        user_home ? Value(*user_home / ".local" / "share" / "Kestrum") : std::nullopt;
    struct Case {
        const char* what;
        Value appdata, xdg, home;
        Value folder;  // none: no data folder
    };
    const Case cases[] = {
        {"APPDATA", appdata, xdg, home, appdata / "Kestrum"},
        {"empty APPDATA", Value(""), xdg, home, xdg / "Kestrum"},
        {"relative APPDATA", Value("Roaming"), xdg, home, xdg / "Kestrum"},
        {"XDG_DATA_HOME", std::nullopt, xdg, home, xdg / "Kestrum"},
        {"empty XDG_DATA_HOME", std::nullopt, Value(""), home, in_home},
        {"relative XDG_DATA_HOME", std::nullopt, Value("relative/is/ignored"), home, in_home},
        {"HOME alone", std::nullopt, std::nullopt, home, in_home},
        {"XDG_DATA_HOME without HOME", Value(""), xdg, std::nullopt, xdg / "Kestrum"},
        {"relative HOME", std::nullopt, std::nullopt, Value("home"), in_user_home},
        {"all empty", Value(""), Value(""), Value(""), in_user_home},
        {"none set", std::nullopt, std::nullopt, std::nullopt, in_user_home},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::set_env("APPDATA", c.appdata);
        testing::set_env("XDG_DATA_HOME", c.xdg);
        testing::set_env("HOME", c.home);
        auto dir = data_dir();
        ASSERT_EQ(dir.has_value(), c.folder.has_value());
        if (dir) {
            EXPECT_EQ(*dir, *c.folder);
        }
    }

    testing::set_env("APPDATA", std::nullopt);
    testing::set_env("XDG_DATA_HOME", std::nullopt);
    testing::set_env("HOME", home);
    EXPECT_TRUE(open_store(data_dir().value()).has_value());
    EXPECT_TRUE(std::filesystem::exists(in_home / "viewer.key"));
}

// A user the password database does not know, with nothing usable in the environment, has no
// data folder; the current folder is never taken instead. The user is changed in a child.
TEST(DataFolder, WithNoAbsoluteFolderAnywhereThereIsNone) {
    constexpr uid_t kUnknownUser = 2147480000;
    if (geteuid() != 0 || getpwuid(kUnknownUser) != nullptr) {
        GTEST_SKIP() << "needs root and a user id the password database does not know";
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            testing::set_env("APPDATA", std::filesystem::path(""));
            testing::set_env("XDG_DATA_HOME", std::filesystem::path("relative"));
            testing::set_env("HOME", std::nullopt);
            if (setuid(kUnknownUser) != 0) {
                std::_Exit(2);
            }
            auto dir = data_dir();
            std::_Exit(!dir && dir.error().text == kNoDataFolderText ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A write cut short (here by the file-size limit) leaves the previous pins file as it was and no
// temporary file behind.
TEST_F(StoreTest, FailingWriteLeavesTheOldPinsFile) {
    auto store = open_store(data_dir().value());
    ASSERT_TRUE(store.has_value());
    ASSERT_TRUE(save_pin(store->dir, store->pins, 1234567890, protocol::PublicKey{}).has_value());
    const std::string before = read_text(data_dir().value() / "host-pins.txt");

    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previous), 0);
    rlimit old_limit{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit small = old_limit;
    small.rlim_cur = before.size() + 10;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);

    auto saved = save_pin(store->dir, store->pins, 9876543210, protocol::PublicKey{});

    setrlimit(RLIMIT_FSIZE, &old_limit);
    sigaction(SIGXFSZ, &previous, nullptr);

    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(read_text(data_dir().value() / "host-pins.txt"), before);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(data_dir().value()), {}), 2);
    EXPECT_EQ(store->pins.size(), 2u);
}

}  // namespace
}  // namespace kestrum::viewer
