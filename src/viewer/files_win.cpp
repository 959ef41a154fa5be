#include "viewer/files.hpp"

#include <windows.h>

#include <string>

#include "viewer/text.hpp"

namespace kestrum::viewer::files {

namespace {

using GetTempPath2WFunction = DWORD(WINAPI*)(DWORD, LPWSTR);

}  // namespace

std::optional<std::filesystem::path> environment_path(const char* name) {
    std::wstring wide(name, name + std::char_traits<char>::length(name));
    DWORD needed = GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
    if (needed == 0) {
        return std::nullopt;
    }
    std::wstring value(needed, L'\0');
    DWORD length = GetEnvironmentVariableW(wide.c_str(), value.data(), needed);
    if (length >= needed) {
        return std::nullopt;
    }
    value.resize(length);
    std::filesystem::path path(value);
    if (!path.is_absolute()) {
        return std::nullopt;
    }
    return path;
}

std::optional<std::filesystem::path> fallback_data_root() {
    // GetTempPath2W exists from Windows 11 on; older systems only have GetTempPathW.
    auto get_temp_path = reinterpret_cast<GetTempPath2WFunction>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetTempPath2W")));
    if (get_temp_path == nullptr) {
        get_temp_path = &GetTempPathW;
    }
    wchar_t buffer[MAX_PATH + 1];
    DWORD length = get_temp_path(MAX_PATH + 1, buffer);
    if (length == 0 || length > MAX_PATH) {
        return std::nullopt;
    }
    std::filesystem::path path(std::wstring(buffer, length));
    if (!path.is_absolute()) {
        return std::nullopt;
    }
    return path;
}

std::string error_reason(const std::error_code& code) {
    // The library's message for a system error is in the ANSI code page, not in UTF-8.
    if (code.category() != std::system_category()) {
        return code.message();
    }
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code.value()), 0, reinterpret_cast<LPWSTR>(&buffer), 0,
        nullptr);
    std::u16string text(reinterpret_cast<const char16_t*>(buffer), buffer ? length : 0);
    LocalFree(buffer);
    while (!text.empty() && (text.back() == u'\r' || text.back() == u'\n' || text.back() == u' ' ||
                             text.back() == u'.')) {
        text.pop_back();
    }
    if (text.empty()) {
        return "error " + std::to_string(code.value());
    }
    return utf8_from_utf16(text);
}

}  // namespace kestrum::viewer::files
