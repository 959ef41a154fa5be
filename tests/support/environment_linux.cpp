/*
 * Reads and changes the process environment through the C library.
 */
#include <cstdlib>

#include "support/environment.hpp"

namespace kestrum::testing {

void set_environment(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
        setenv(name.c_str(), value->c_str(), 1);
    } else {
        unsetenv(name.c_str());
    }
}

std::optional<std::string> get_environment(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    // Copied, since later changes may invalidate the pointer; unset gives nullopt, not an empty
    // string.
    return value ? std::optional<std::string>(value) : std::nullopt;
}

}  // namespace kestrum::testing
