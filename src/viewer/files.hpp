// File-system and environment access for the store, where Windows and Linux differ.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <system_error>

#include "protocol/buf.hpp"

namespace kestrum::viewer::files {

// The variable's value as a path when it is set (even to an empty value).
std::optional<std::filesystem::path> environment_path(const char* name);

// Where the data folder goes when APPDATA is not set.
std::filesystem::path fallback_data_root();

// Creates `dir` and any missing parents; an existing folder is fine. On Linux a folder created
// here is readable by its owner only.
std::expected<void, std::error_code> create_private_dir(const std::filesystem::path& dir);

// The whole file, or nothing when it does not exist.
std::expected<std::optional<protocol::Bytes>, std::error_code> read_file(
    const std::filesystem::path& file);

// Writes `contents` to a new file beside `file`, flushes it to disk and renames it over `file`,
// so that readers see the old contents or the new ones, never a mixture. On failure the old
// file is left as it was. On Linux the file is readable by its owner only.
std::expected<void, std::error_code> replace_file(const std::filesystem::path& file,
                                                  protocol::ByteView contents);

}  // namespace kestrum::viewer::files
