/*
 * Encrypts and decrypts small blobs with the Windows Data Protection API. Both directions wrap the
 * input in a DATA_BLOB, call the system, and move the result into an owned byte vector, releasing
 * the system's buffer.
 */
#include "viewer/dpapi.hpp"

#include <windows.h>

#include <dpapi.h>

#include <limits>

namespace kestrum::viewer {

namespace {

std::error_code last_error() {
    // Must run right after the failed call, since another API call may overwrite the thread's last
    // error.
    return std::error_code(static_cast<int>(GetLastError()), std::system_category());
}

std::expected<DATA_BLOB, std::error_code> input_blob(protocol::ByteView bytes) {
    // cbData is a 32-bit DWORD, so a larger size would be cut off by the cast below.
    if (bytes.size() > std::numeric_limits<DWORD>::max()) {
        return std::unexpected(std::make_error_code(std::errc::value_too_large));
    }
    DATA_BLOB blob;
    blob.cbData = static_cast<DWORD>(bytes.size());
    // The structure wants a mutable pointer, but the API only reads its input blob.
    blob.pbData = const_cast<BYTE*>(bytes.data());
    return blob;
}

// Copies the output blob out and frees it; `wipe` clears it first when it held a secret.
protocol::Bytes take_output(DATA_BLOB& output, bool wipe) {
    protocol::Bytes bytes(output.pbData, output.pbData + output.cbData);
    if (wipe) {
        SecureZeroMemory(output.pbData, output.cbData);
    }
    // The API allocates the output buffer and leaves it to the caller to free with LocalFree.
    LocalFree(output.pbData);
    return bytes;
}

}  // namespace

std::expected<protocol::Bytes, std::error_code> protect(protocol::ByteView data) {
    auto input = input_blob(data);
    if (!input) {
        return std::unexpected(input.error());
    }
    DATA_BLOB output{};
    if (!CryptProtectData(&*input, nullptr, nullptr, nullptr, nullptr, 0, &output)) {
        return std::unexpected(last_error());
    }
    return take_output(output, false);
}

std::expected<protocol::Bytes, std::error_code> unprotect(protocol::ByteView blob) {
    auto input = input_blob(blob);
    if (!input) {
        return std::unexpected(input.error());
    }
    DATA_BLOB output{};
    if (!CryptUnprotectData(&*input, nullptr, nullptr, nullptr, nullptr, 0, &output)) {
        return std::unexpected(last_error());
    }
    // This output is the decrypted data, so it is wiped before being freed.
    return take_output(output, true);
}

}  // namespace kestrum::viewer
