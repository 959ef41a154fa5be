/*
 * Exercises whole-file replacement, reading and private folder creation against a real temporary
 * folder, a new one for each test. Outcomes are checked through the returned values and by looking
 * at the disk afterwards, so a failed replacement must also leave the folder as it was.
 */
#include "common/files.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <string_view>

#include "temp_folder.hpp"

namespace kestrum::common {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

// Counts direct children only, so a nested folder adds one however much it holds.
std::size_t entries_in(const std::filesystem::path& dir) {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir),
                                                  std::filesystem::directory_iterator()));
}

TEST(ReplaceFile, WritesANewFileAndReplacesAnOldOneWhole) {
    TempFolder temp;
    const auto file = temp.path() / "hosts.txt";
    // The longer text goes first so that a tail left over from it would show in the read below.
    ASSERT_TRUE(replace_file(file, bytes_of("a much longer first content")).has_value());
    ASSERT_TRUE(replace_file(file, bytes_of("new")).has_value());

    auto contents = read_file(file);
    ASSERT_TRUE(contents.has_value());
    ASSERT_TRUE(contents->has_value());
    EXPECT_EQ(**contents, bytes_of("new"));
    EXPECT_EQ(entries_in(temp.path()), 1u) << "no temporary file is left beside it";
}

TEST(ReplaceFile, FailureKeepsWhatWasThereAndLeavesNoTemporaryFile) {
    TempFolder temp;
    // A folder in the file's place cannot be renamed over.
    const auto taken = temp.path() / "taken";
    std::filesystem::create_directories(taken / "inside");
    EXPECT_FALSE(replace_file(taken, bytes_of("x")).has_value());
    EXPECT_TRUE(std::filesystem::is_directory(taken / "inside"));
    EXPECT_EQ(entries_in(temp.path()), 1u);

    // Missing parent folders are not created on the way.
    EXPECT_FALSE(replace_file(temp.path() / "missing" / "file", bytes_of("x")).has_value());
}

TEST(ReadFile, AMissingFileIsNothingRatherThanAnError) {
    TempFolder temp;
    auto contents = read_file(temp.path() / "absent");
    // The outer value says that the read did not fail, the inner one whether there was a file.
    ASSERT_TRUE(contents.has_value());
    EXPECT_FALSE(contents->has_value());

    EXPECT_FALSE(read_file(temp.path()).has_value()) << "a folder is not a file";
}

TEST(CreatePrivateDir, CreatesParentsAndAcceptsAnExistingFolder) {
    TempFolder temp;
    const auto dir = temp.path() / "a" / "b";
    ASSERT_TRUE(create_private_dir(dir).has_value());
    EXPECT_TRUE(std::filesystem::is_directory(dir));
    EXPECT_TRUE(create_private_dir(dir).has_value());

    // A plain file under the wanted name is an error, unlike an existing folder.
    ASSERT_TRUE(replace_file(temp.path() / "plain", bytes_of("x")).has_value());
    EXPECT_FALSE(create_private_dir(temp.path() / "plain").has_value());
}

}  // namespace
}  // namespace kestrum::common
