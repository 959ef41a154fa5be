#pragma once

#include <optional>
#include <string>

namespace kestrum::link {

// The value of an environment variable as UTF-8, or nothing when it is unset or is not valid
// text.
std::optional<std::string> environment_text(const char* name);

}  // namespace kestrum::link
