#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace kestrum::viewer::testing {

inline void set_env(const char* name, const std::optional<std::filesystem::path>& value) {
#ifdef _WIN32
    // Widening char by char gives the right name only for ASCII, such as "APPDATA".
    std::wstring wide(name, name + std::char_traits<char>::length(name));
    SetEnvironmentVariableW(wide.c_str(), value ? value->c_str() : nullptr);
#else
    if (value) {
        setenv(name, value->c_str(), 1);
    } else {
        unsetenv(name);
    }
#endif
}

inline std::optional<std::filesystem::path> get_env(const char* name) {
#ifdef _WIN32
    std::wstring wide(name, name + std::char_traits<char>::length(name));
    DWORD needed = GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
    if (needed == 0) {
        return std::nullopt;
    }
    std::wstring value(needed, L'\0');
    value.resize(GetEnvironmentVariableW(wide.c_str(), value.data(), needed));
    return std::filesystem::path(value);
#else
    const char* value = std::getenv(name);
    return value ? std::optional<std::filesystem::path>(value) : std::nullopt;
#endif
}

// Puts the named variables back as they were, set or not, when it goes.
class EnvironmentKeeper {
  public:
    explicit EnvironmentKeeper(std::initializer_list<const char*> names) {
        for (const char* name : names) {
            saved_.emplace_back(name, get_env(name));
        }
    }
    EnvironmentKeeper(const EnvironmentKeeper&) = delete;
    EnvironmentKeeper& operator=(const EnvironmentKeeper&) = delete;
    ~EnvironmentKeeper() {
        for (const auto& [name, value] : saved_) {
            set_env(name, value);
        }
    }

  private:
    std::vector<std::pair<const char*, std::optional<std::filesystem::path>>> saved_;
};

inline unsigned long current_pid() {
#ifdef _WIN32
    return GetCurrentProcessId();
#else
    return static_cast<unsigned long>(getpid());
#endif
}

inline std::string read_text(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_text(const std::filesystem::path& file, std::string_view text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// A fresh folder per test, named by APPDATA so that data_dir() points into it.
class StoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        static std::atomic<int> counter{0};
        auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        // The counter keeps names apart within one process even when two clock readings are equal;
        // the stamp makes a clash between processes unlikely.
        root_ = std::filesystem::temp_directory_path() /
                ("kestrum-store-" + std::to_string(stamp) + "-" + std::to_string(counter++));
        std::filesystem::create_directories(root_);
        set_env("APPDATA", root_);
    }

    void TearDown() override {
        set_env("APPDATA", std::nullopt);
        std::error_code ignored;
        // The overload with an error code does not throw, so a folder that cannot be deleted does
        // not fail the test.
        std::filesystem::remove_all(root_, ignored);
    }

    std::filesystem::path root_;
};

}  // namespace kestrum::viewer::testing
