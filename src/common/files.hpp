// Files that hold keys and registrations: created private to their owner and replaced whole.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

namespace kestrum::common {

// Creates `dir` and any missing parents; an existing folder is fine. On Linux a folder created
// here is readable by its owner only (an existing one keeps its mode).
std::expected<void, std::error_code> create_private_dir(const std::filesystem::path& dir);

// The whole file, or nothing when it does not exist.
std::expected<std::optional<std::vector<std::uint8_t>>, std::error_code> read_file(
    const std::filesystem::path& file);

// Writes `contents` to a new file beside `file`, flushes it to disk and renames it over `file`,
// so that readers see the old contents or the new ones, never a mixture. On failure the old
// file is left as it was and the temporary file is removed. On Linux the file is readable by
// its owner only and the folder is flushed too, so the rename survives a crash.
std::expected<void, std::error_code> replace_file(const std::filesystem::path& file,
                                                  std::span<const std::uint8_t> contents);

}  // namespace kestrum::common
