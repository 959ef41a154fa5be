/*
 * Checks on the real file system that a private folder and a file written into it get owner-only
 * permission bits, even with an empty umask.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "temp_folder.hpp"

namespace kestrum::common {
namespace {

mode_t mode_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    // The mask drops the file type bits and keeps the permission bits plus setuid, setgid and
    // sticky.
    return info.st_mode & 07777;
}

TEST(PrivateFiles, FilesAndNewFoldersAreTheOwnersOnly) {
    TempFolder temp;
    const auto saved = ::umask(0);  // what the user's umask would allow must not matter
    const auto dir = temp.path() / "data";
    ASSERT_TRUE(create_private_dir(dir).has_value());
    const std::uint8_t byte = 1;
    ASSERT_TRUE(replace_file(dir / "key", std::span(&byte, 1)).has_value());
    ::umask(saved);

    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(dir / "key"), 0600u);
}

}  // namespace
}  // namespace kestrum::common
