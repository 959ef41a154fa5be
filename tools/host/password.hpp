#pragma once

#include <expected>
#include <optional>
#include <string>

namespace kestrum::tools {

// The host's session password: the text of KESTRUM_HOST_PASSWORD without surrounding white
// space (the viewer trims what is typed the same way), which must then be 8 to 128 bytes; or,
// without the variable, a new random one that the host shows at start.
struct HostPassword {
    std::string text;
    bool generated = false;
};

std::expected<HostPassword, std::string> choose_password(
    const std::optional<std::string>& from_environment);

// Ten characters drawn uniformly from letters and digits that cannot be mistaken for one
// another when read off a screen.
std::string generate_password();

inline constexpr std::string_view kPasswordAlphabet = "abcdefghjkmnpqrstuvwxyz23456789";

}  // namespace kestrum::tools
