/*
 * Sets, removes and reads variables of the current process through the wide Windows calls, with
 * UTF-8 on the caller's side and UTF-16 towards the system.
 */
#include <windows.h>

#include <string>

#include "support/environment.hpp"

namespace kestrum::testing {
namespace {

std::wstring widen(const std::string& text) {
    if (text.empty()) {
        return {};
    }
    // The length is passed explicitly, so neither this count nor the second call covers a
    // terminator.
    const int length =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                        length);
    return wide;
}

std::string narrow(const std::wstring& wide) {
    if (wide.empty()) {
        return {};
    }
    const int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                           nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), length,
                        nullptr, nullptr);
    return text;
}

}  // namespace

void set_environment(const std::string& name, const std::optional<std::string>& value) {
    const std::wstring wide_name = widen(name);
    // Without a value the call gets a null pointer, which deletes the variable; the temporary wide
    // string lives until the call returns.
    SetEnvironmentVariableW(wide_name.c_str(), value ? widen(*value).c_str() : nullptr);
}

std::optional<std::string> get_environment(const std::string& name) {
    const std::wstring wide_name = widen(name);
    // Without a buffer the call returns the size including the terminator: 4 for "abc", 1 for an
    // empty value, 0 for an unset variable.
    const DWORD size = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    if (size == 0) {
        return std::nullopt;
    }
    std::wstring value(size, L'\0');
    const DWORD written = GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
    // The second call counts without the terminator, so 4 becomes 3 and the trailing null goes.
    value.resize(written);
    return narrow(value);
}

}  // namespace kestrum::testing
