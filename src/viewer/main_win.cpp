// kestrum-viewer: one window, one connection per process.

#include <windows.h>

#include <memory>
#include <utility>

#include "viewer/launch.hpp"
#include "viewer/shared.hpp"
#include "viewer/store.hpp"
#include "viewer/window_win.hpp"

namespace {

using namespace kestrum::viewer;

int run_viewer(HINSTANCE instance) {
    auto store = open_store(data_dir());
    if (!store) {
        return 1;
    }
    DrawingObjects drawing = create_drawing_objects();
    FrameSlotHandle frame_slot = make_frame_slot();
    StatusHandle status = make_status();
    auto ui = std::make_unique<UiState>(std::move(*store), std::move(frame_slot), std::move(status),
                                        std::move(drawing), start_session_thread);

    register_window_class(instance, ui->drawing.background.get());
    HWND window = create_main_window(instance, *ui);
    SetTimer(window, kRenderTimerId, kRenderTimerPeriodMs, nullptr);

    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    // The window outlives the state it points to by the moment the process takes to end.
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    return 0;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    return run_viewer(instance);
}
