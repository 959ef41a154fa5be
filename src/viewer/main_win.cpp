// kestrum-viewer: one window, one session at a time.

#include <windows.h>

#include <string>
#include <string_view>

#include "common/version.hpp"

#include "viewer/startup_win.hpp"

namespace {

bool asks_for_version(std::wstring_view arguments) {
    while (!arguments.empty() && (arguments.front() == L' ' || arguments.front() == L'\t')) {
        arguments.remove_prefix(1);
    }
    while (!arguments.empty() && (arguments.back() == L' ' || arguments.back() == L'\t')) {
        arguments.remove_suffix(1);
    }
    return arguments == L"--version";
}

// A GUI program has a standard output only when it was redirected or a console started it;
// with neither, the version is shown in a message box.
void show_version() {
    const std::string text = "kestrum-viewer " + std::string(kestrum::kVersion) + "\n";
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    HANDLE console = INVALID_HANDLE_VALUE;
    if ((out == nullptr || out == INVALID_HANDLE_VALUE) && AttachConsole(ATTACH_PARENT_PROCESS)) {
        console = CreateFileW(L"CONOUT$", GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              0, nullptr);
        out = console;
    }
    DWORD written = 0;
    if (out == nullptr || out == INVALID_HANDLE_VALUE ||
        !WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr)) {
        const std::wstring wide(text.begin(), text.end() - 1);  // the version text is ASCII
        MessageBoxW(nullptr, wide.c_str(), L"Kestrum", MB_OK | MB_ICONINFORMATION);
    }
    if (console != INVALID_HANDLE_VALUE) {
        CloseHandle(console);
    }
}

}  // namespace

// The viewer takes no options; --version alone prints the version and exits.
int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR arguments, int) {
    if (arguments != nullptr && asks_for_version(arguments)) {
        show_version();
        return 0;
    }
    return kestrum::viewer::run_viewer(instance, kestrum::viewer::report_start_up_failure);
}
