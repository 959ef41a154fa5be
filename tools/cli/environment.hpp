#pragma once

// The environment as the tools read it: once, in main, through a lookup that the tests can
// replace, and passed down from there.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestrum::tools::cli {

// Reads one environment variable; nullopt when it is unset.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view)>;

EnvironmentLookup process_environment();

// Where a program keeps its data unless told otherwise: $XDG_DATA_HOME when it is an absolute
// path, else ~/.local/share; nullopt when neither variable gives a folder.
std::optional<std::filesystem::path> data_home(const EnvironmentLookup& environment);

}  // namespace kestrum::tools::cli
