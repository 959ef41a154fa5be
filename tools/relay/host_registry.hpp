#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "protocol/identity.hpp"

namespace kestrum::tools::relay {

// The registered hosts (host ID -> public key), kept in memory and mirrored to one file in the
// data folder. Every change rewrites the file atomically, so a crash leaves either the old or
// the new list, never a mix.
class HostRegistry {
  public:
    using IdSource = std::function<std::uint64_t()>;

    // Creates the folder (mode 0700) when missing and loads the list. A file that does not
    // parse is an error rather than an empty list, so registrations are never silently lost.
    static std::expected<HostRegistry, std::string> open(const std::filesystem::path& data_dir,
                                                         IdSource next_id = random_host_id);

    std::optional<protocol::PublicKey> key_of(std::uint64_t host_id) const;

    // Binds `key` to a new ID (drawn until one is free) and persists the list before
    // returning. On a failed write nothing changes.
    std::expected<std::uint64_t, std::string> add(const protocol::PublicKey& key);

    std::size_t size() const { return hosts_.size(); }
    const std::filesystem::path& file() const { return file_; }

    // A uniformly drawn valid host ID.
    static std::uint64_t random_host_id();

  private:
    HostRegistry(std::filesystem::path file, IdSource next_id)
        : file_(std::move(file)), next_id_(std::move(next_id)) {}

    std::expected<void, std::string> save() const;

    std::filesystem::path file_;
    IdSource next_id_;
    std::map<std::uint64_t, protocol::PublicKey> hosts_;
};

}  // namespace kestrum::tools::relay
