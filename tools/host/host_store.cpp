/*
 * Keeps the host's key seed and host ID on disk, in one folder that is created and restricted when
 * the store is opened. The two files are treated differently when their contents are unusable: a
 * bad key file is an error, while a bad ID file counts as having no ID. Both are written through
 * the same whole-file replacement.
 */
#include "host_store.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "common/files.hpp"
#include "protocol/identity.hpp"
#include "protocol/random.hpp"

namespace kestrum::tools {

namespace {

// Reads errno, so it has to be called right after the system call that failed.
std::string system_error(std::string_view what, const std::filesystem::path& path) {
    return std::string(what) + " " + path.string() + ": " + std::strerror(errno);
}

}  // namespace

std::expected<std::filesystem::path, std::string> default_data_folder(
    const EnvironmentLookup& environment) {
    auto home = cli::data_home(environment);
    if (!home) {
        return std::unexpected("neither XDG_DATA_HOME nor HOME is set; use --data");
    }
    return *home / "kestrum-host";
}

std::expected<HostStore, std::string> HostStore::open(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        return std::unexpected("cannot create " + folder.string() + ": " + error.message());
    }
    if (!std::filesystem::is_directory(folder, error)) {
        return std::unexpected(folder.string() + " is not a folder");
    }
    // create_directories does not change the mode of a folder that already exists, so the mode is
    // set on every open and not only for a new folder.
    if (::chmod(folder.c_str(), 0700) != 0) {
        return std::unexpected(system_error("cannot restrict", folder));
    }
    return HostStore(folder);
}

std::expected<KeySeed, std::string> HostStore::load_or_create_key() const {
    const auto path = key_path();
    auto bytes = common::read_file(path);
    if (!bytes) {
        return std::unexpected("cannot read " + path.string() + ": " + bytes.error().message());
    }
    // A read error has already returned above. Only an empty inner value leads on to a new key, so
    // a key that merely cannot be read is not overwritten.
    if (*bytes) {
        KeySeed seed;
        if ((*bytes)->size() != seed.size()) {
            return std::unexpected(path.string() + " is not a key file (expected 32 bytes)");
        }
        std::copy((*bytes)->begin(), (*bytes)->end(), seed.begin());
        return seed;
    }
    const auto seed = protocol::random_array<32>();
    if (auto written = write_file_atomically(path, seed); !written) {
        return std::unexpected(written.error());
    }
    return seed;
}

std::optional<std::uint64_t> HostStore::load_host_id() const {
    auto bytes = common::read_file(id_path());
    if (!bytes || !*bytes) {
        return std::nullopt;
    }
    std::string text((*bytes)->begin(), (*bytes)->end());
    // save_host_id ends the text with a newline, which the checks below would otherwise reject.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that is not a digit, so the end check rejects
    // "123456789x". The length check rejects a padded "01234567890", whose value alone would look
    // like ten digits.
    if (error != std::errc() || end != text.data() + text.size() || text.size() != 10 ||
        !protocol::is_valid_host_id(value)) {
        return std::nullopt;
    }
    return value;
}

std::expected<void, std::string> HostStore::save_host_id(std::uint64_t host_id) const {
    const std::string text = std::to_string(host_id) + "\n";
    return write_file_atomically(
        id_path(), std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                       std::span<const std::uint8_t> contents) {
    if (auto written = common::replace_file(path, contents); !written) {
        return std::unexpected("cannot write " + path.string() + ": " + written.error().message());
    }
    return {};
}

std::string format_host_id(std::uint64_t host_id) {
    std::string digits = std::to_string(host_id);
    // Other lengths are returned ungrouped; with fewer than six digits the substr calls below
    // would throw.
    if (digits.size() != 10) {
        return digits;
    }
    return digits.substr(0, 3) + " " + digits.substr(3, 3) + " " + digits.substr(6);
}

}  // namespace kestrum::tools
