/*
 * Picks the Linux data folder: an absolute XDG_DATA_HOME wins, then .local/share under the home
 * directory, and an empty path comes back when neither can be found.
 */
#include "viewer/files.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace kestrum::viewer::files {

namespace {

std::optional<std::filesystem::path> home_dir() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return std::filesystem::path(home);
    }
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // A zero return with found still null means the user has no passwd entry. pw_dir points into
    // buffer, so the path has to be built before this function returns.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr && *found->pw_dir != '\0') {
        return std::filesystem::path(found->pw_dir);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> environment_path(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::filesystem::path(value);
}

std::filesystem::path fallback_data_root() {
    if (auto xdg = environment_path("XDG_DATA_HOME"); xdg && xdg->is_absolute()) {
        return *xdg;
    }
    if (auto home = home_dir()) {
        return *home / ".local" / "share";
    }
    return {};
}

}  // namespace kestrum::viewer::files
