#pragma once

#include <string_view>

namespace kestrum::tools {

// One line per event on standard error, with the UTC time. Never given secrets.
void log_event(std::string_view text);

}  // namespace kestrum::tools
