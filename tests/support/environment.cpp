/*
 * Swaps an environment variable for a scope; name_ must be declared before previous_, whose
 * initializer reads it.
 */
#include "support/environment.hpp"

namespace kestrum::testing {

ScopedEnvironment::ScopedEnvironment(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)), previous_(get_environment(name_)) {
    set_environment(name_, value);
}

ScopedEnvironment::~ScopedEnvironment() {
    set_environment(name_, previous_);
}

}  // namespace kestrum::testing
