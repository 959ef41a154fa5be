#include <gtest/gtest.h>

#include <windows.h>

#include <optional>

#include "store_fixture.hpp"
#include "viewer/dpapi.hpp"
#include "viewer/store.hpp"

namespace kestrum::viewer {
namespace {

using testing::read_text;
using testing::StoreTest;

TEST_F(StoreTest, KeyFileIsADpapiBlob) {
    auto store = open_store(data_dir().value());
    ASSERT_TRUE(store.has_value()) << store.error().text;
    std::string blob = read_text(data_dir().value() / "viewer.key");
    EXPECT_NE(blob.size(), 32u);
    const auto& seed = store->identity.secret_bytes();
    EXPECT_EQ(blob.find(std::string(seed.begin(), seed.end())), std::string::npos);

    auto clear = unprotect(
        protocol::ByteView(reinterpret_cast<const std::uint8_t*>(blob.data()), blob.size()));
    ASSERT_TRUE(clear.has_value());
    EXPECT_EQ(*clear, protocol::Bytes(seed.begin(), seed.end()));

    auto reopened = open_store(data_dir().value());
    ASSERT_TRUE(reopened.has_value());
    EXPECT_EQ(reopened->identity.public_key(), store->identity.public_key());
}

TEST_F(StoreTest, KeyFileDpapiRefusesIsLeftAlone) {
    std::filesystem::create_directories(data_dir().value());
    testing::write_text(data_dir().value() / "viewer.key", "not a protected blob at all");
    auto store = open_store(data_dir().value());
    ASSERT_FALSE(store.has_value());
    EXPECT_NE(store.error().text, "viewer identity is corrupt");
    EXPECT_TRUE(store.error().code);
    EXPECT_EQ(read_text(data_dir().value() / "viewer.key"), "not a protected blob at all");
}

// An APPDATA that is empty or not absolute (no drive, or a drive without a root folder) would put
// the key and the pins wherever the viewer was started, so it counts as unset.
TEST_F(StoreTest, WithoutAnAbsoluteAppDataTheFolderIsInTheTemporaryFolder) {
    wchar_t buffer[MAX_PATH + 1];
    DWORD length = GetTempPathW(MAX_PATH + 1, buffer);
    ASSERT_GT(length, 0u);
    const auto in_temporary = std::filesystem::path(std::wstring(buffer, length)) / "Kestrum";
    using Value = std::optional<std::filesystem::path>;  // none: unset
    struct Case {
        const char* what;
        Value appdata;
        std::filesystem::path folder;
    };
    const Case cases[] = {
        {"absolute", root_ / "Roaming", root_ / "Roaming" / "Kestrum"},
        {"unset", std::nullopt, in_temporary},
        {"empty", Value(L""), in_temporary},
        {"relative", Value(L"Roaming"), in_temporary},
        {"no drive", Value(L"\\Users\\someone\\AppData"), in_temporary},
        {"drive-relative", Value(L"C:Roaming"), in_temporary},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::set_env("APPDATA", c.appdata);
        auto dir = data_dir();
        ASSERT_TRUE(dir.has_value()) << dir.error().text;
        EXPECT_EQ(*dir, c.folder);
    }
}

// While another program holds the pins file open without allowing it to be replaced, a save
// fails and leaves the file, and the folder, as they were.
TEST_F(StoreTest, FailingReplaceLeavesTheOldPinsFile) {
    auto store = open_store(data_dir().value());
    ASSERT_TRUE(store.has_value());
    ASSERT_TRUE(save_pin(store->dir, store->pins, 1234567890, protocol::PublicKey{}).has_value());
    const std::string before = read_text(data_dir().value() / "host-pins.txt");

    HANDLE held =
        CreateFileW((data_dir().value() / "host-pins.txt").c_str(), GENERIC_READ, FILE_SHARE_READ,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    auto saved = save_pin(store->dir, store->pins, 9876543210, protocol::PublicKey{});
    CloseHandle(held);

    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(read_text(data_dir().value() / "host-pins.txt"), before);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(data_dir().value()), {}), 2);
}

}  // namespace
}  // namespace kestrum::viewer
