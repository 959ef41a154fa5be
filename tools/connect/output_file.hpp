#pragma once

// The files kestrum-connect writes (the snapshot, the saved stream) are written beside their
// final name and renamed into place once complete: a reader never sees part of one, and a
// session that fails leaves an older file as it was and no new one.

#include <cerrno>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace kestrum::tools {

inline std::filesystem::path partial_path(const std::filesystem::path& path) {
    auto partial = path;
    partial += ".partial";
    return partial;
}

// Whether a finished file could be put at `path`, checked before the session starts so that a
// bad path fails at once rather than after the session: the file beside it can be created (it
// is removed again), and `path` is not a folder. Otherwise why not, naming `path`.
inline std::expected<void, std::string> check_output_path(const std::filesystem::path& path) {
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) {
        return std::unexpected("cannot write " + path.string() + ": it is a folder");
    }
    const auto partial = partial_path(path);
    std::FILE* file = std::fopen(partial.c_str(), "wb");
    if (file == nullptr) {
        const int reason = errno;
        return std::unexpected("cannot write " + path.string() + ": cannot create " +
                               partial.string() + " (" + std::generic_category().message(reason) +
                               ")");
    }
    std::fclose(file);
    std::filesystem::remove(partial, error);
    return {};
}

}  // namespace kestrum::tools
