// Where the store lives, which Windows and Linux find differently. Reading and replacing
// its files is common::read_file and common::replace_file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace kestrum::viewer::files {

// The variable's value as a path when it is an absolute one. An empty or relative value counts
// as unset: it would put the viewer's key wherever the program happened to be started.
std::optional<std::filesystem::path> environment_path(const char* name);

// Where the data folder goes when APPDATA gives none; nothing when no absolute folder is found.
std::optional<std::filesystem::path> fallback_data_root();

// The operating system's words for `code` (UTF-8, without a closing full stop).
std::string error_reason(const std::error_code& code);

}  // namespace kestrum::viewer::files
