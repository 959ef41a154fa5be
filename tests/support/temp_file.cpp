/*
 * Writes a uniquely named file on construction and removes it with the object.
 */
#include "support/temp_file.hpp"

#include <atomic>
#include <chrono>
#include <fstream>
#include <stdexcept>

namespace kestrum::testing {

TempFile::TempFile(std::string_view contents) {
    static std::atomic<unsigned> counter{0};
    // The counter keeps names apart within a process even when two stamps are equal.
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    path_ = std::filesystem::temp_directory_path() /
            ("kestrum-test-" + std::to_string(stamp) + "-" + std::to_string(counter++) + ".pem");
    // Binary mode keeps line endings as given.
    std::ofstream file(path_, std::ios::binary);
    file.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    // A failed open also leaves the stream in a failed state, so it is caught here too.
    if (!file) {
        throw std::runtime_error("cannot write " + path_.string());
    }
}

TempFile::~TempFile() {
    // The error code overload reports failure without throwing, as a destructor needs.
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

std::string TempFile::utf8_path() const {
    const auto text = path_.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace kestrum::testing
