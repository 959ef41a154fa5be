#pragma once

#include <optional>
#include <string>

namespace kestrum::tools {

// The password for a session: the environment variable KESTRUM_PASSWORD when set, else typed on
// the terminal without echo, else one line of standard input. Never from the command line,
// where every user of the machine could read it. Nothing when none could be read.
std::optional<std::string> read_password();

}  // namespace kestrum::tools
