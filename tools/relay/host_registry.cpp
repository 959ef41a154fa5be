#include "relay/host_registry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "protocol/random.hpp"

namespace kestrum::tools::relay {

namespace {

constexpr const char* kFileName = "hosts.txt";
constexpr const char* kHeader = "# kestrum-relay registered hosts: host-id public-key (hex)\n";

std::string system_error(std::string_view what, const std::filesystem::path& path) {
    return std::string(what) + " " + path.string() + ": " + std::strerror(errno);
}

std::string to_hex(const protocol::PublicKey& key) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (auto byte : key) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

std::optional<protocol::PublicKey> from_hex(std::string_view text) {
    protocol::PublicKey key;
    if (text.size() != key.size() * 2) {
        return std::nullopt;
    }
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < key.size(); ++i) {
        int high = nibble(text[2 * i]);
        int low = nibble(text[2 * i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        key[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return key;
}

// mkdir -p, the last component with mode 0700.
std::expected<void, std::string> create_data_dir(const std::filesystem::path& dir) {
    std::error_code error;
    if (std::filesystem::is_directory(dir, error)) {
        return {};
    }
    if (dir.has_parent_path()) {
        std::filesystem::create_directories(dir.parent_path(), error);
        if (error) {
            return std::unexpected("cannot create " + dir.parent_path().string() + ": " +
                                   error.message());
        }
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(system_error("cannot create", dir));
    }
    return {};
}

bool sync_directory(const std::filesystem::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

std::uint64_t HostRegistry::random_host_id() {
    constexpr std::uint64_t span = protocol::kMaxHostId - protocol::kMinHostId + 1;
    constexpr std::uint64_t limit = UINT64_MAX - UINT64_MAX % span;  // rejection keeps it uniform
    while (true) {
        auto bytes = protocol::random_array<8>();
        std::uint64_t value = 0;
        for (auto byte : bytes) {
            value = value << 8 | byte;
        }
        if (value < limit) {
            return protocol::kMinHostId + value % span;
        }
    }
}

std::expected<HostRegistry, std::string> HostRegistry::open(const std::filesystem::path& data_dir,
                                                            IdSource next_id) {
    if (auto created = create_data_dir(data_dir); !created) {
        return std::unexpected(created.error());
    }
    HostRegistry registry(data_dir / kFileName, std::move(next_id));

    std::ifstream in(registry.file_);
    if (!in) {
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
        auto key =
            (fields >> id >> key_text) && !(fields >> rest) ? from_hex(key_text) : std::nullopt;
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
        text += to_hex(key);
        text += '\n';
    }

    auto temporary = file_;
    temporary += ".tmp";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return std::unexpected(system_error("cannot write", temporary));
    }
    std::size_t written = 0;
    while (written < text.size()) {
        ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            auto message = system_error("cannot write", temporary);
            ::close(fd);
            ::unlink(temporary.c_str());
            return std::unexpected(message);
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        auto message = system_error("cannot sync", temporary);
        ::close(fd);
        ::unlink(temporary.c_str());
        return std::unexpected(message);
    }
    ::close(fd);
    if (::rename(temporary.c_str(), file_.c_str()) != 0) {
        auto message = system_error("cannot replace", file_);
        ::unlink(temporary.c_str());
        return std::unexpected(message);
    }
    sync_directory(file_.parent_path());
    return {};
}

}  // namespace kestrum::tools::relay
