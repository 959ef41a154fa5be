#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kestrum::testing {

// A file in the temporary folder with the given contents, removed again afterwards.
class TempFile {
  public:
    explicit TempFile(std::string_view contents);
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile();

    const std::filesystem::path& path() const { return path_; }
    // The path as UTF-8, as an environment variable would carry it.
    std::string utf8_path() const;

  private:
    std::filesystem::path path_;
};

}  // namespace kestrum::testing
