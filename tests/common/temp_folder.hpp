/*
 * Gives a test its own folder on disk for the lifetime of one object, named after the running test
 * and a counter.
 */
#pragma once

#include <atomic>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace kestrum::common {

// A fresh folder under the temporary folder, removed with everything in it afterwards.
class TempFolder {
  public:
    TempFolder() {
        // Shared by the whole process, so two folders made in one test differ.
        static std::atomic<unsigned> counter{0};
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        path_ = std::filesystem::temp_directory_path() /
                ("kestrum-common-" + std::string(test ? test->name() : "test") + "-" +
                 std::to_string(counter++));
        // Clears what an earlier run left under the same name.
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder() {
        // With an error code, a failed removal does not throw from the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

}  // namespace kestrum::common
