/*
 * Supplies the real environment as a lookup and derives the data folder from whichever lookup it
 * is given.
 */
#include "cli/environment.hpp"

#include <cstdlib>

namespace kestrum::tools::cli {

EnvironmentLookup process_environment() {
    return [](std::string_view name) -> std::optional<std::string> {
        // getenv needs a terminated string, which a string_view does not promise.
        const char* value = std::getenv(std::string(name).c_str());
        if (value == nullptr) {
            return std::nullopt;
        }
        return std::string(value);
    };
}

std::optional<std::filesystem::path> data_home(const EnvironmentLookup& environment) {
    if (auto xdg = environment("XDG_DATA_HOME"); xdg && !xdg->empty()) {
        std::filesystem::path base(*xdg);
        // A relative XDG_DATA_HOME is passed over like an unset one, and HOME decides.
        if (base.is_absolute()) {
            return base;
        }
    }
    auto home = environment("HOME");
    if (!home || home->empty()) {
        return std::nullopt;
    }
    return std::filesystem::path(*home) / ".local" / "share";
}

}  // namespace kestrum::tools::cli
