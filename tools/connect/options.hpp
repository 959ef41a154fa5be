#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrum::tools {

struct ConnectOptions {
    // The host ID as typed: the words that are not options, joined by single spaces, so that
    // `kestrum-connect 123 456 7890` reads like the form's field.
    std::string host_id_text;
    std::optional<int> seconds;  // end the session this long after the start
    std::optional<std::filesystem::path> snapshot;
    std::optional<std::filesystem::path> save_stream;  // the access units, for measurements
    bool json = false;
    bool picture_times = false;         // a line with the wall-clock time of each new picture
    std::optional<std::string> forget;  // the host ID whose pinned key is to be removed
    bool help = false;
    bool version = false;
};

// The password is deliberately not an option: a command line is readable by every user of the
// machine.
std::expected<ConnectOptions, std::string> parse_connect_options(
    std::span<const std::string_view> args);

// The --help text, generated from the options, and the --version line.
std::string connect_usage_text();
std::string connect_version_text();

}  // namespace kestrum::tools
