/*
 * Reads files, creates private folders and replaces files through POSIX calls, returning errno as
 * an error_code. A replacement is built under a temporary name in the target's folder and takes
 * the real name only once it is written, flushed and closed. Descriptor closes what it holds on
 * each way out, and the close before the rename is explicit so that its result can be checked.
 */
#include "common/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace kestrum::common {

namespace {

// Call it straight after the failed call, since later calls may overwrite errno.
std::error_code errno_code() {
    return std::error_code(errno, std::generic_category());
}

// Owns one descriptor. It cannot be copied, as two owners would close the same number twice, and
// by then it may belong to another file.
class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { close(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

    // Closing can report a late write error, so callers that write check it.
    bool close() {
        // A second close does nothing and succeeds, so the destructor may follow an explicit one.
        if (fd_ < 0) {
            return true;
        }
        int result = ::close(fd_);
        // Forgotten even when close fails: Linux has released the number anyway, and closing again
        // could hit a file opened by another thread.
        fd_ = -1;
        return result == 0;
    }

  private:
    int fd_;
};

bool write_all(int fd, std::span<const std::uint8_t> contents) {
    while (!contents.empty()) {
        ssize_t written = ::write(fd, contents.data(), contents.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // write may take only a part: if 4096 of 10000 bytes are taken, the next round offers the
        // remaining 5904.
        contents = contents.subspan(static_cast<std::size_t>(written));
    }
    return true;
}

// A name in the same folder that no other writer uses: this process's id and a counter.
std::filesystem::path temporary_name(const std::filesystem::path& file, unsigned attempt) {
    // The atomic counter gives threads different names. In process 42 the first name for "keys" is
    // ".keys.42-0-0.tmp".
    static std::atomic<unsigned> counter{0};
    std::string name = "." + file.filename().string() + "." + std::to_string(getpid()) + "-" +
                       std::to_string(counter++) + "-" + std::to_string(attempt) + ".tmp";
    // The same folder also means the same file system in the normal case, which rename requires.
    return file.parent_path() / name;
}

}  // namespace

std::expected<void, std::error_code> create_private_dir(const std::filesystem::path& given) {
    // "a/b/" names the same folder as "a/b"; mkdir must see the folder itself.
    std::filesystem::path dir = given.has_filename() ? given : given.parent_path();
    std::error_code error;
    if (dir.has_parent_path()) {
        std::filesystem::create_directories(dir.parent_path(), error);
        if (error) {
            return std::unexpected(error);
        }
    }
    // The mode is given at creation, so the folder is at no time open to others, as it could be
    // with a later chmod.
    if (::mkdir(dir.c_str(), 0700) == 0) {
        return {};
    }
    if (errno != EEXIST) {
        return std::unexpected(errno_code());
    }
    // EEXIST also comes up for a plain file of that name, which must not pass for a folder.
    if (!std::filesystem::is_directory(dir, error)) {
        return std::unexpected(error ? error : std::make_error_code(std::errc::not_a_directory));
    }
    return {};
}

std::expected<std::optional<std::vector<std::uint8_t>>, std::error_code> read_file(
    const std::filesystem::path& file) {
    Descriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno == ENOENT) {
            // Only a missing file gives nothing. An empty one gives an empty vector, and other
            // errors are returned as errors.
            return std::optional<std::vector<std::uint8_t>>();
        }
        return std::unexpected(errno_code());
    }
    std::vector<std::uint8_t> contents;
    std::uint8_t buffer[4096];
    for (;;) {
        ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(errno_code());
        }
        // Only 0 marks the end; a read shorter than the buffer is appended and the loop goes on.
        if (got == 0) {
            break;
        }
        contents.insert(contents.end(), buffer, buffer + got);
    }
    return std::optional<std::vector<std::uint8_t>>(std::move(contents));
}

std::expected<void, std::error_code> replace_file(const std::filesystem::path& file,
                                                  std::span<const std::uint8_t> contents) {
    std::filesystem::path temporary;
    int raw = -1;
    for (unsigned attempt = 0; raw < 0; ++attempt) {
        temporary = temporary_name(file, attempt);
        raw = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        // A name may be left over from an earlier process with the same id, so a taken one is
        // followed by another try, up to attempt 100. O_EXCL makes sure an existing file is not
        // opened instead.
        if (raw < 0 && (errno != EEXIST || attempt >= 100)) {
            return std::unexpected(errno_code());
        }
    }
    Descriptor fd(raw);
    auto fail = [&]() -> std::expected<void, std::error_code> {
        // Saved first, because close and unlink can change errno.
        std::error_code error = errno_code();
        fd.close();
        ::unlink(temporary.c_str());
        return std::unexpected(error);
    };
    // The flush has to come before the rename, or a crash could leave the real name on incomplete
    // contents. The first failing step skips the others.
    if (!write_all(fd.get(), contents) || ::fsync(fd.get()) != 0 || !fd.close()) {
        return fail();
    }
    if (::rename(temporary.c_str(), file.c_str()) != 0) {
        return fail();
    }
    // Make the rename itself durable; a failure here leaves a complete file either way.
    std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
    Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid()) {
        ::fsync(dir.get());
    }
    return {};
}

}  // namespace kestrum::common
