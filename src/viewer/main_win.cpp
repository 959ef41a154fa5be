// kestrum-viewer: one window, one connection per process.

#include <windows.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/version.hpp"

#include "viewer/launch.hpp"
#include "viewer/settings.hpp"
#include "viewer/shared.hpp"
#include "viewer/store.hpp"
#include "viewer/window_win.hpp"

namespace {

using namespace kestrum::viewer;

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

int run_viewer(HINSTANCE instance) {
    auto dir = data_dir();
    if (!dir) {
        return 1;
    }
    auto store = open_store(*dir);
    if (!store) {
        return 1;
    }
    DrawingObjects drawing = create_drawing_objects();
    FrameSlotHandle frame_slot = make_frame_slot();
    StatusHandle status = make_status();
    // The process makes one connection, so reading the relay settings now is reading them at
    // the session's start.
    PumpSettings settings;
    settings.relay = relay_settings_from_environment();
    auto session_end = std::make_shared<SessionEnd>();
    auto ui =
        std::make_unique<UiState>(std::move(*store), std::move(frame_slot), std::move(status),
                                  std::move(drawing), session_launcher(settings, session_end));

    register_window_class(instance, ui->drawing.background.get());
    HWND window = create_main_window(instance, *ui);
    SetTimer(window, kRenderTimerId, kRenderTimerPeriodMs, nullptr);

    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    // After a session the window goes at once and the process stays the moment the pump needs
    // for the releases of what was held and its Bye, which ending the process would cut off.
    // The UI state stays until then: dropping the input queue's sender would end the session
    // without the Bye.
    if (ui->stop) {
        ShowWindow(window, SW_HIDE);
        wait_for_bye(*session_end);
    }
    // The window outlives the state it points to by the moment the process takes to end.
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    return 0;
}

}  // namespace

// The viewer takes no options; --version alone prints the version and exits.
int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR arguments, int) {
    if (arguments != nullptr && asks_for_version(arguments)) {
        show_version();
        return 0;
    }
    return run_viewer(instance);
}
