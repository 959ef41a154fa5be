#pragma once

// The files kestrum-connect writes (the snapshot, the saved stream) are written beside their
// final name and renamed into place once complete: a reader never sees part of one, and a
// session that fails leaves an older file as it was and no new one.

#include <cerrno>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

namespace kestrum::tools {

inline std::filesystem::path partial_path(const std::filesystem::path& path) {
    auto partial = path;
    partial += ".partial";
    return partial;
}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using OwnedFile = std::unique_ptr<std::FILE, FileCloser>;

// The file beside `path`, created (or emptied) for writing; otherwise why not, with the
// system's reason.
inline std::expected<OwnedFile, std::string> create_partial(const std::filesystem::path& path) {
    const auto partial = partial_path(path);
    OwnedFile file(std::fopen(partial.c_str(), "wb"));
    if (!file) {
        const int reason = errno;
        return std::unexpected("cannot create " + partial.string() + " (" +
                               std::generic_category().message(reason) + ")");
    }
    return file;
}

// Whether a finished file could be put at `path`, checked before the session starts so that a
// bad path fails at once rather than after the session: the file beside it can be created (it
// is removed again), and `path` is not a folder. Otherwise why not, naming `path`.
inline std::expected<void, std::string> check_output_path(const std::filesystem::path& path) {
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) {
        return std::unexpected("cannot write " + path.string() + ": it is a folder");
    }
    if (auto file = create_partial(path); !file) {
        return std::unexpected("cannot write " + path.string() + ": " + file.error());
    }
    std::filesystem::remove(partial_path(path), error);
    return {};
}

}  // namespace kestrum::tools
