#include "viewer/files.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace kestrum::viewer::files {

namespace {

std::optional<std::filesystem::path> home_dir() {
    if (auto home = environment_path("HOME")) {
        return home;
    }
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr) {
        if (std::filesystem::path dir(found->pw_dir); dir.is_absolute()) {
            return dir;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> environment_path(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    std::filesystem::path path(value);
    if (!path.is_absolute()) {
        return std::nullopt;
    }
    return path;
}

std::optional<std::filesystem::path> fallback_data_root() {
    if (auto xdg = environment_path("XDG_DATA_HOME")) {
        return xdg;
    }
    if (auto home = home_dir()) {
        return *home / ".local" / "share";
    }
    return std::nullopt;
}

std::string error_reason(const std::error_code& code) {
    return code.message();
}

}  // namespace kestrum::viewer::files
