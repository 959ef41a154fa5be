#include "viewer/startup_win.hpp"

#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "viewer/files.hpp"
#include "viewer/launch.hpp"
#include "viewer/settings.hpp"
#include "viewer/shared.hpp"
#include "viewer/store.hpp"
#include "viewer/text.hpp"
#include "viewer/window_win.hpp"

namespace kestrum::viewer {

namespace {

constexpr wchar_t kFailureCaption[] = L"Kestrum";

std::string last_error_reason() {
    return files::error_reason(
        std::error_code(static_cast<int>(GetLastError()), std::system_category()));
}

bool write_to_error_output(std::string_view text) {
    HANDLE error_output = GetStdHandle(STD_ERROR_HANDLE);
    if (error_output == nullptr || error_output == INVALID_HANDLE_VALUE) {
        return false;
    }
    const std::string line = "kestrum-viewer: " + std::string(text) + "\n";
    DWORD written = 0;
    return WriteFile(error_output, line.data(), static_cast<DWORD>(line.size()), &written,
                     nullptr) != 0 &&
           written == line.size();
}

}  // namespace

void report_start_up_failure(std::string_view text) {
    if (write_to_error_output(text)) {
        return;
    }
    const std::u16string wide = utf16_from_utf8(text);
    MessageBoxW(nullptr, reinterpret_cast<const wchar_t*>(wide.c_str()), kFailureCaption,
                MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

int run_viewer(HINSTANCE instance, const FailureReport& report) {
    auto fail = [&report](std::string text) {
        report(text);
        return 1;
    };
    auto dir = data_dir();
    if (!dir) {
        return fail(store_error_text(dir.error()));
    }
    auto store = open_store(*dir);
    if (!store) {
        return fail(store_open_failure_text(*dir, store.error()));
    }
    DrawingObjects drawing = create_drawing_objects();
    FrameSlotHandle frame_slot = make_frame_slot();
    StatusHandle status = make_status();
    // The relay settings are read once: the environment of a process does not change.
    PumpSettings settings;
    settings.relay = relay_settings_from_environment();
    settings.decoding_thread = std::make_shared<asio::thread_pool>(1);
    auto session_threads = std::make_shared<SessionThreads>();
    auto ui =
        std::make_unique<UiState>(std::move(*store), std::move(frame_slot), std::move(status),
                                  std::move(drawing), session_launcher(settings, session_threads));

    if (!register_window_class(instance, ui->drawing.background.get())) {
        return fail("cannot register the window class: " + last_error_reason());
    }
    HWND window = create_main_window(instance, *ui);
    if (window == nullptr) {
        return fail("cannot create the window: " + last_error_reason());
    }
    if (SetTimer(window, kRenderTimerId, kRenderTimerPeriodMs, nullptr) == 0) {
        std::string reason = last_error_reason();
        SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        DestroyWindow(window);
        return fail("cannot start the window's timer: " + reason);
    }

    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        if (take_form_key(*ui, message)) {
            continue;
        }
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    // After a session the window goes at once and the process stays the moment the pump needs
    // for the releases of what was held and its Bye, which ending the process would cut off.
    // The UI state stays until then: dropping the input queue's sender would end the session
    // without the Bye.
    if (ui->stop) {
        ShowWindow(window, SW_HIDE);
        wait_for_bye(*session_threads);
    }
    // The window outlives the state it points to by the moment the process takes to end.
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    return 0;
}

}  // namespace kestrum::viewer
