/*
 * Reads an environment variable as UTF-16 and converts it strictly to UTF-8, so a value that
 * cannot be converted gives nothing and not a damaged string.
 */
#include <windows.h>

#include <string>

#include "link/environment.hpp"

namespace kestrum::link {
namespace {

std::optional<std::wstring> wide_environment(const char* name) {
    const std::wstring wide_name(name, name + std::char_traits<char>::length(name));
    DWORD size = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    while (size != 0) {
        std::wstring value(size, L'\0');
        const DWORD written = GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
        // A buffer that is too small returns the size needed with the terminator, a sufficient one
        // the length without it. For "abc" the calls give 4, then 3, and the value is cut to 3.
        if (written < size) {
            value.resize(written);
            return value;
        }
        size = written;  // the variable grew in between
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> environment_text(const char* name) {
    const auto wide = wide_environment(name);
    if (!wide) {
        return std::nullopt;
    }
    // Handled apart because WideCharToMultiByte fails on a length of 0, which would make a set but
    // empty variable look like invalid text.
    if (wide->empty()) {
        return std::string();
    }
    const int wide_length = static_cast<int>(wide->size());
    // With no output buffer this call only measures the result. The explicit input length keeps a
    // terminator out of the count.
    const int length = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide->data(), wide_length,
                                           nullptr, 0, nullptr, nullptr);
    if (length <= 0) {
        return std::nullopt;  // unpaired surrogates are not text
    }
    std::string text(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide->data(), wide_length, text.data(),
                        length, nullptr, nullptr);
    return text;
}

}  // namespace kestrum::link
