#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "protocol/identity.hpp"

namespace kestrum::tools::relay {

// The registered hosts: host ID, public key, and when each was last seen. The relay uses it
// through this interface only, so that a fleet of relays can keep it in a shared database.
// Errors are texts for the log.
class HostDirectory {
  public:
    using Clock = std::chrono::system_clock;

    struct Registration {
        std::uint64_t host_id;
        bool fresh;  // a new ID; false when the key already had one
    };

    virtual ~HostDirectory() = default;

    virtual std::expected<std::optional<protocol::PublicKey>, std::string> key_of(
        std::uint64_t host_id) = 0;
    // The ID bound to the key, if any.
    virtual std::expected<std::optional<std::uint64_t>, std::string> id_of(
        const protocol::PublicKey& key) = 0;
    // The ID the key already has (marked seen), or a new one bound to it. Stored before it
    // returns; on a failed write nothing changes.
    virtual std::expected<Registration, std::string> register_key(const protocol::PublicKey& key,
                                                                  Clock::time_point now) = 0;
    // Marks a resumed host as seen.
    virtual std::expected<void, std::string> seen(std::uint64_t host_id, Clock::time_point now) = 0;
    // Forgets the hosts last seen before `cutoff`; returns how many.
    virtual std::expected<std::size_t, std::string> expire(Clock::time_point cutoff) = 0;
    virtual std::expected<std::size_t, std::string> size() = 0;
};

// A uniformly drawn valid host ID.
std::uint64_t random_host_id();

// The directory in DIR/hosts.db (SQLite, write-ahead log), the folder created with mode 0700
// when missing. A DIR/hosts.txt of an earlier version is imported once, every host counted as
// seen now, and kept as hosts.txt.imported. A list that does not parse stops the start rather
// than silently losing registrations.
std::expected<std::unique_ptr<HostDirectory>, std::string> open_host_directory(
    const std::filesystem::path& data_dir, std::function<std::uint64_t()> next_id = random_host_id);

}  // namespace kestrum::tools::relay
