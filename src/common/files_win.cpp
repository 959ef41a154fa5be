/*
 * Does the file work through the Win32 API, returning GetLastError values as system error codes. A
 * replacement is written to a new file beside the target, flushed, closed and then moved over it,
 * so a failure before the move leaves the target untouched. Handle closes what it owns on each way
 * out, but the writer closes explicitly because an open handle would block the move.
 */
#include "common/files.hpp"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <string>

namespace kestrum::common {

namespace {

// Reads the calling thread's last error, so no other API call may come between the failure and
// this.
std::error_code last_error() {
    return std::error_code(static_cast<int>(GetLastError()), std::system_category());
}

// Owns one file handle. INVALID_HANDLE_VALUE stands for "none", as that and not null is what
// CreateFileW returns on failure.
class Handle {
  public:
    explicit Handle(HANDLE handle) : handle_(handle) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { close(); }

    HANDLE get() const { return handle_; }
    bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }

    bool close() {
        // Lets the destructor run after an explicit close without closing the handle twice.
        if (handle_ == INVALID_HANDLE_VALUE) {
            return true;
        }
        BOOL closed = CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
        return closed != FALSE;
    }

  private:
    HANDLE handle_;
};

bool write_all(HANDLE file, std::span<const std::uint8_t> contents) {
    while (!contents.empty()) {
        // WriteFile takes a 32-bit count, so longer contents go in pieces: of 5368709120 bytes the
        // first call is offered 4294967295 and the next 1073741825.
        DWORD chunk = static_cast<DWORD>(
            std::min<std::size_t>(contents.size(), std::numeric_limits<DWORD>::max()));
        DWORD written = 0;
        if (!WriteFile(file, contents.data(), chunk, &written, nullptr)) {
            return false;
        }
        // Moves on by what was written, not by what was offered.
        contents = contents.subspan(written);
    }
    return true;
}

std::filesystem::path temporary_name(const std::filesystem::path& file, unsigned attempt) {
    // Shared by all threads of the process, so two calls for the same file get different names.
    static std::atomic<unsigned> counter{0};
    std::wstring name = L"." + file.filename().wstring() + L"." +
                        std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(counter++) +
                        L"-" + std::to_wstring(attempt) + L".tmp";
    return file.parent_path() / name;
}

}  // namespace

std::expected<void, std::error_code> create_private_dir(const std::filesystem::path& dir) {
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) {
        return std::unexpected(error);
    }
    // Makes sure that the name really is a folder, whatever create_directories made of something
    // already there.
    if (!std::filesystem::is_directory(dir, error)) {
        return std::unexpected(error ? error : std::make_error_code(std::errc::not_a_directory));
    }
    return {};
}

std::expected<std::optional<std::vector<std::uint8_t>>, std::error_code> read_file(
    const std::filesystem::path& file) {
    // While this handle is open, others may read, rename or delete the file, but opening it for
    // writing is refused, so the contents are not rewritten in place during the read.
    Handle handle(CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle.valid()) {
        DWORD error = GetLastError();
        // A missing folder counts as a missing file too. The error is kept in a variable so that
        // the test and the returned code use the same value.
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            return std::optional<std::vector<std::uint8_t>>();
        }
        return std::unexpected(std::error_code(static_cast<int>(error), std::system_category()));
    }
    std::vector<std::uint8_t> contents;
    std::uint8_t buffer[4096];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(handle.get(), buffer, sizeof buffer, &got, nullptr)) {
            return std::unexpected(last_error());
        }
        // At the end of the file ReadFile succeeds with 0 bytes, so this and not a failure ends
        // the loop.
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
    HANDLE raw = INVALID_HANDLE_VALUE;
    for (unsigned attempt = 0; raw == INVALID_HANDLE_VALUE; ++attempt) {
        temporary = temporary_name(file, attempt);
        // CREATE_NEW fails on a name already taken instead of opening that file. The share mode 0
        // keeps others from opening the file while it is being written.
        raw = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
        // Only a taken name is worth another try, and after attempt 100 that is returned as an
        // error as well.
        if (raw == INVALID_HANDLE_VALUE &&
            (GetLastError() != ERROR_FILE_EXISTS || attempt >= 100)) {
            return std::unexpected(last_error());
        }
    }
    Handle handle(raw);
    auto fail = [&]() -> std::expected<void, std::error_code> {
        // Taken before CloseHandle and DeleteFileW can replace it. The handle is then closed
        // first, because a file opened without sharing cannot be deleted while it is open.
        std::error_code error = last_error();
        handle.close();
        DeleteFileW(temporary.c_str());
        return std::unexpected(error);
    };
    // Flushing before the move keeps the real name from pointing at contents that have not reached
    // the disk. The close comes last and must succeed before the move is tried.
    if (!write_all(handle.get(), contents) || !FlushFileBuffers(handle.get()) || !handle.close()) {
        return fail();
    }
    // Without the replace flag the move would fail whenever the target exists. Write-through makes
    // the call return only once the move is on disk, so no separate flush of the folder follows.
    if (!MoveFileExW(temporary.c_str(), file.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return fail();
    }
    return {};
}

}  // namespace kestrum::common
