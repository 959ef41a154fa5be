#include <utility>

#include "viewer/window_win.hpp"

namespace kestrum::viewer {

namespace {

// The slot is locked only while the picture's size is read, never while the client size is.
PointerGeometry pointer_geometry(HWND window, UiState& ui) {
    auto [width, height] = ui.frame_slot->with([](const FrameSlot& slot) {
        return std::pair{slot.width, slot.height};
    });
    return PointerGeometry{width, height, window_picture_area(window)};
}

// A failed send means the pump has ended; the event is dropped.
template <class Event>
void send(UiState& ui, const std::optional<Event>& event) {
    if (event && ui.input) {
        (void)ui.input->send(*event);
    }
}

}  // namespace

void take_control(HWND window, UiState& ui, LPARAM lparam) {
    auto event = ui.control.press(mouse_position(lparam), pointer_geometry(window, ui));
    SetCapture(window);
    send(ui, event);
}

void forward_mouse_move(HWND window, UiState& ui, LPARAM lparam) {
    send(ui, ui.control.move(mouse_position(lparam), pointer_geometry(window, ui)));
}

void forward_button_up(HWND window, UiState& ui, LPARAM lparam) {
    send(ui, ui.control.release(mouse_position(lparam), pointer_geometry(window, ui)));
}

void forward_key(UiState& ui, WPARAM virtual_key, LPARAM lparam, bool released) {
    auto outcome = ui.control.key(virtual_key, lparam, released);
    if (outcome.release_capture) {
        ReleaseCapture();
    }
    send(ui, outcome.event);
}

}  // namespace kestrum::viewer
