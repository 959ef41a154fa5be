/*
 * Holds the registrations in memory and mirrors them to a text file in the data folder. open fills
 * hosts_ from the file once; key_of then answers from memory alone, while add draws an ID, inserts
 * it and has save write the whole list anew. Memory and file stay in step because add takes the
 * entry back when the write fails. The lines save writes are the ones open parses, so the two must
 * change together.
 */
#include "relay/host_registry.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/files.hpp"
#include "common/hex.hpp"
#include "protocol/random.hpp"

namespace kestrum::tools::relay {

namespace {

constexpr const char* kFileName = "hosts.txt";
// The leading # makes open skip this line.
constexpr const char* kHeader = "# kestrum-relay registered hosts: host-id public-key (hex)\n";

std::string system_error(std::string_view what, const std::filesystem::path& path) {
    return std::string(what) + " " + path.string() + ": " + std::strerror(errno);
}

}  // namespace

std::uint64_t HostRegistry::random_host_id() {
    constexpr std::uint64_t span = protocol::kMaxHostId - protocol::kMinHostId + 1;
    constexpr std::uint64_t limit = UINT64_MAX - UINT64_MAX % span;  // rejection keeps it uniform
    while (true) {
        auto bytes = protocol::random_array<8>();
        std::uint64_t value = 0;
        for (auto byte : bytes) {
            // The first byte drawn ends up highest: 1 then 2 gives 1 << 8 | 2 = 258.
            value = value << 8 | byte;
        }
        if (value < limit) {
            return protocol::kMinHostId + value % span;
        }
    }
}

std::expected<HostRegistry, std::string> HostRegistry::open(const std::filesystem::path& data_dir,
                                                            IdSource next_id) {
    if (auto created = common::create_private_dir(data_dir); !created) {
        return std::unexpected("cannot create " + data_dir.string() + ": " +
                               created.error().message());
    }
    HostRegistry registry(data_dir / kFileName, std::move(next_id));

    std::ifstream in(registry.file_);
    if (!in) {
        // A missing file means a first start and gives an empty registry. One that exists but
        // cannot be opened is an error, since the next save would replace it with a list that
        // lacks its hosts.
        if (std::filesystem::exists(registry.file_)) {
            return std::unexpected(system_error("cannot read", registry.file_));
        }
        return registry;
    }
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        if (line.empty() || line.starts_with('#')) {
            continue;
        }
        std::istringstream fields(line);
        std::uint64_t id = 0;
        std::string key_text;
        std::string rest;
        auto key = (fields >> id >> key_text) && !(fields >> rest)
                       ? common::hex_decode_array<32>(key_text)
                       : std::nullopt;
        // A repeated ID stops the load just as a malformed line does, so no key silently wins over
        // another.
        if (!key || !protocol::is_valid_host_id(id) || registry.hosts_.contains(id)) {
            return std::unexpected(registry.file_.string() + ":" + std::to_string(number) +
                                   ": not a host registration");
        }
        registry.hosts_.emplace(id, *key);
    }
    if (in.bad()) {
        return std::unexpected(system_error("cannot read", registry.file_));
    }
    return registry;
}

std::optional<protocol::PublicKey> HostRegistry::key_of(std::uint64_t host_id) const {
    auto found = hosts_.find(host_id);
    if (found == hosts_.end()) {
        return std::nullopt;
    }
    return found->second;
}

// Does not look for the key, so adding one key twice binds it to two IDs. The loop ends only when
// the source yields a valid ID not in use.
std::expected<std::uint64_t, std::string> HostRegistry::add(const protocol::PublicKey& key) {
    std::uint64_t id = next_id_();
    while (!protocol::is_valid_host_id(id) || hosts_.contains(id)) {
        id = next_id_();
    }
    hosts_.emplace(id, key);
    if (auto saved = save(); !saved) {
        hosts_.erase(id);
        return std::unexpected(saved.error());
    }
    return id;
}

std::expected<void, std::string> HostRegistry::save() const {
    std::string text = kHeader;
    for (const auto& [id, key] : hosts_) {
        text += std::to_string(id);
        text += ' ';
        text += common::hex_encode(key);
        text += '\n';
    }

    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    if (auto written = common::replace_file(file_, bytes); !written) {
        return std::unexpected("cannot write " + file_.string() + ": " + written.error().message());
    }
    return {};
}

}  // namespace kestrum::tools::relay
