#include <utility>

#include "viewer/window_win.hpp"

namespace kestrum::viewer {

namespace {

// The slot is locked only while the picture's size is read, never while the client size is.
PointerGeometry pointer_geometry(HWND window, UiState& ui) {
    auto [width, height] = ui.frame_slot->with([](const FrameSlot& slot) {
        return std::pair{slot.width, slot.height};
    });
    return PointerGeometry{width, height, window_picture_area(window, ui)};
}

// A failed send means the pump has ended; the events are dropped.
void send(UiState& ui, const std::vector<InputEvent>& events) {
    if (!ui.input) {
        return;
    }
    for (const auto& event : events) {
        (void)ui.input->send(event);
    }
}

// Release comes before capture, so an outcome that asks for both ends with this window holding the
// mouse. The events go out before any full-screen switch, which happens only while there is an
// input channel.
void carry_out(HWND window, UiState& ui, const ControlOutcome& outcome) {
    if (outcome.release_capture) {
        ReleaseCapture();
    }
    if (outcome.capture) {
        SetCapture(window);
    }
    send(ui, outcome.events);
    if (outcome.toggle_full_screen && ui.input) {
        toggle_full_screen(window, ui);
    }
}

}  // namespace

void forward_button(HWND window, UiState& ui, MouseButton button, bool released, LPARAM lparam) {
    const ClientPoint point = mouse_position(lparam);
    const PointerGeometry geometry = pointer_geometry(window, ui);
    carry_out(window, ui,
              released ? ui.control.release(button, point, geometry)
                       : ui.control.press(button, point, geometry));
}

void forward_mouse_move(HWND window, UiState& ui, LPARAM lparam) {
    carry_out(window, ui, ui.control.move(mouse_position(lparam), pointer_geometry(window, ui)));
}

void forward_wheel(HWND window, UiState& ui, WPARAM wparam, LPARAM lparam) {
    // Wheel messages carry screen coordinates.
    const ClientPoint screen = mouse_position(lparam);
    POINT at{screen.x, screen.y};
    // The picture area is in client coordinates, so the point must be converted before the control
    // state compares the two.
    ScreenToClient(window, &at);
    // The high word is unsigned; the cast restores the sign, so 0xFF88 (65416) becomes -120.
    const auto delta = static_cast<std::int16_t>(HIWORD(wparam));
    carry_out(window, ui,
              ui.control.wheel(delta, ClientPoint{at.x, at.y}, pointer_geometry(window, ui)));
}

bool forward_key(HWND window, UiState& ui, WPARAM virtual_key, LPARAM lparam, bool released) {
    // Esc is recognised by its virtual key, whatever scan code comes with it.
    const KeyCode code = virtual_key == VK_ESCAPE ? kEscapeKey : key_code(lparam);
    // Read before the key is handled, because handling it may change the state: a key that ends
    // control still returns true.
    const bool was_controlling = ui.control.controlling();
    const ControlOutcome outcome = ui.control.key(code, released);
    carry_out(window, ui, outcome);
    return was_controlling || code == kEscapeKey || outcome.toggle_full_screen;
}

void release_held_input(UiState& ui) {
    send(ui, ui.control.focus_lost().events);
}

void send_ctrl_alt_del(UiState& ui) {
    send(ui, ui.control.ctrl_alt_del());
}

void release_all_input(UiState& ui) {
    send(ui, ui.control.release_all());
}

void leave_control(HWND window, UiState& ui) {
    carry_out(window, ui, ui.control.session_ended());
}

}  // namespace kestrum::viewer
