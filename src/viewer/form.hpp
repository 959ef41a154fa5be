// The connect form's rules, free of any window system: what a click on CONNECT hits, how an
// edit field's text is read, and the checks made before a session starts.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kestrum::viewer {

inline constexpr std::string_view kBadIdText = "Enter the 10 digit id";
inline constexpr std::string_view kShortPasswordText = "Password is too short";
inline constexpr std::size_t kMinPasswordBytes = 8;

// Edit fields are read into a buffer of this many UTF-16 units, terminator included.
inline constexpr std::size_t kFieldBufferUnits = 128;

// The CONNECT text acts as a button over x 28..179, y 200..235 (client pixels).
bool hits_connect_button(int x, int y);

// An edit field's text as the form uses it: at most kFieldBufferUnits - 1 units, unpaired
// surrogates replaced by U+FFFD, leading and trailing white space removed.
std::string field_text(std::u16string_view units);

struct ConnectRequest {
    std::uint64_t host_id = 0;
    std::string password;
};

// The ID is checked before the password, so a bad ID is reported even when the password is too
// short as well. On failure, the status text to show. Both texts are trimmed here too.
std::expected<ConnectRequest, std::string_view> check_connect(std::string_view id_text,
                                                              std::string_view password_text);

}  // namespace kestrum::viewer
