#include "host_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "protocol/identity.hpp"
#include "protocol/random.hpp"

namespace kestrum::tools {

namespace {

std::string system_error(std::string_view what, const std::filesystem::path& path) {
    return std::string(what) + " " + path.string() + ": " + std::strerror(errno);
}

class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

std::optional<std::vector<std::uint8_t>> read_small_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes;
    char chunk[256];
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        bytes.insert(bytes.end(), chunk, chunk + in.gcount());
        if (bytes.size() > 4096) {
            break;  // none of our files is this large
        }
    }
    return bytes;
}

}  // namespace

std::expected<std::filesystem::path, std::string> default_data_folder(
    const EnvironmentLookup& environment) {
    if (auto xdg = environment("XDG_DATA_HOME"); xdg && !xdg->empty()) {
        std::filesystem::path base(*xdg);
        if (base.is_absolute()) {
            return base / "kestrum-host";
        }
    }
    auto home = environment("HOME");
    if (!home || home->empty()) {
        return std::unexpected("neither XDG_DATA_HOME nor HOME is set; use --data");
    }
    return std::filesystem::path(*home) / ".local" / "share" / "kestrum-host";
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
    if (::chmod(folder.c_str(), 0700) != 0) {
        return std::unexpected(system_error("cannot restrict", folder));
    }
    return HostStore(folder);
}

std::expected<KeySeed, std::string> HostStore::load_or_create_key() const {
    const auto path = key_path();
    if (auto bytes = read_small_file(path)) {
        KeySeed seed;
        if (bytes->size() != seed.size()) {
            return std::unexpected(path.string() + " is not a key file (expected 32 bytes)");
        }
        std::copy(bytes->begin(), bytes->end(), seed.begin());
        return seed;
    }
    if (std::error_code error; std::filesystem::exists(path, error)) {
        return std::unexpected(system_error("cannot read", path));
    }
    const auto seed = protocol::random_array<32>();
    if (auto written = write_file_atomically(path, seed); !written) {
        return std::unexpected(written.error());
    }
    return seed;
}

std::optional<std::uint64_t> HostStore::load_host_id() const {
    auto bytes = read_small_file(id_path());
    if (!bytes) {
        return std::nullopt;
    }
    std::string text(bytes->begin(), bytes->end());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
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
    const auto folder =
        path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    std::string pattern = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
    // mkstemp creates the file with mode 0600 and O_EXCL, so nobody else can have it open.
    FileDescriptor file(::mkstemp(pattern.data()));
    if (file.get() < 0) {
        return std::unexpected(system_error("cannot create a file in", folder));
    }
    const std::filesystem::path temporary(pattern);
    auto fail = [&](std::string_view what) {
        auto message = system_error(what, temporary);
        ::unlink(temporary.c_str());
        return std::unexpected(message);
    };

    std::size_t written = 0;
    while (written < contents.size()) {
        const auto n = ::write(file.get(), contents.data() + written, contents.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail("cannot write");
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fchmod(file.get(), 0600) != 0 || ::fsync(file.get()) != 0) {
        return fail("cannot flush");
    }
    if (::close(file.release()) != 0) {
        return fail("cannot close");
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        return fail("cannot rename");
    }
    // Make the rename itself durable.
    FileDescriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() >= 0) {
        ::fsync(directory.get());
    }
    return {};
}

std::string format_host_id(std::uint64_t host_id) {
    std::string digits = std::to_string(host_id);
    if (digits.size() != 10) {
        return digits;
    }
    return digits.substr(0, 3) + " " + digits.substr(3, 3) + " " + digits.substr(6);
}

}  // namespace kestrum::tools
