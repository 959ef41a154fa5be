#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "options.hpp"

namespace kestrum::tools {

using KeySeed = std::array<std::uint8_t, 32>;

// $XDG_DATA_HOME/kestrum-host when XDG_DATA_HOME names an absolute path, otherwise
// ~/.local/share/kestrum-host. Fails only when neither that nor HOME is set.
std::expected<std::filesystem::path, std::string> default_data_folder(
    const EnvironmentLookup& environment);

// The host's own folder: its Ed25519 key seed ("host.key", 32 raw bytes) and the host ID the
// relay gave it ("host-id", decimal text). The folder is private to its owner (0700) and so are
// the files (0600); every write replaces a file whole, through a temporary file and a rename.
class HostStore {
  public:
    static std::expected<HostStore, std::string> open(const std::filesystem::path& folder);

    // The stored seed, or a new random one saved first. A key file of the wrong size is an
    // error rather than replaced: replacing it would lose the host's ID at the relay.
    std::expected<KeySeed, std::string> load_or_create_key() const;

    // The stored host ID; none when there is none yet or the file holds no valid ID.
    std::optional<std::uint64_t> load_host_id() const;
    std::expected<void, std::string> save_host_id(std::uint64_t host_id) const;

    const std::filesystem::path& folder() const { return folder_; }
    std::filesystem::path key_path() const { return folder_ / "host.key"; }
    std::filesystem::path id_path() const { return folder_ / "host-id"; }

  private:
    explicit HostStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

    std::filesystem::path folder_;
};

// Writes `contents` to `path` with mode 0600: a temporary file beside it, flushed to disk, then
// renamed over the old file, so a reader sees the old contents or the new, never a part.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                       std::span<const std::uint8_t> contents);

// "123 456 7890", the way a person reads the ID out and types it.
std::string format_host_id(std::uint64_t host_id);

}  // namespace kestrum::tools
