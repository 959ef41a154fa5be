#include <utility>

#include "viewer/scan_codes_sdl.hpp"
#include "viewer/window_sdl.hpp"

namespace kestrum::viewer {

// The slot is locked only while the picture's size is read, never while the client size is.
PointerGeometry SdlViewerWindow::pointer_geometry() {
    auto [width, height] = frame_slot_->with([](const FrameSlot& slot) {
        return std::pair{slot.width, slot.height};
    });
    AreaSize client = client_size();
    return PointerGeometry{width, height, picture_area(client.width, client.height)};
}

// A failed send means the pump has ended; the event is dropped.
template <class Event>
void SdlViewerWindow::send(const std::optional<Event>& event) {
    if (event && input_) {
        (void)input_->send(*event);
    }
}

// While a button is held SDL keeps the pointer's events coming from outside the window too,
// as a mouse capture does.
void SdlViewerWindow::take_control(ClientPoint point) {
    send(control_.press(point, pointer_geometry()));
}

void SdlViewerWindow::forward_motion(const SDL_MouseMotionEvent& event) {
    if (control_.controlling()) {
        send(control_.move(ClientPoint{event.x, event.y}, pointer_geometry()));
    }
}

void SdlViewerWindow::forward_button_up(const SDL_MouseButtonEvent& event) {
    if (event.button == SDL_BUTTON_LEFT) {
        send(control_.release(ClientPoint{event.x, event.y}, pointer_geometry()));
    }
}

void SdlViewerWindow::forward_key(const SDL_KeyboardEvent& event) {
    const bool escape = event.keysym.scancode == SDL_SCANCODE_ESCAPE;
    auto code = set1_code(event.keysym.scancode);
    if (!escape && !code) {
        return;  // a key the host has no scan code for
    }
    protocol::Key key;
    if (code) {
        key.scan = code->scan;
        key.flags =
            static_cast<std::uint8_t>((event.type == SDL_KEYUP ? protocol::Key::kReleased : 0) |
                                      (code->extended ? protocol::Key::kExtended : 0));
    }
    send(control_.key(escape, key).event);
}

}  // namespace kestrum::viewer
