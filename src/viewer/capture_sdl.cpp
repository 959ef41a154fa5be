#include <algorithm>
#include <cmath>
#include <utility>

#include "viewer/scan_codes_sdl.hpp"
#include "viewer/window_sdl.hpp"

namespace kestrum::viewer {

namespace {

std::optional<MouseButton> mouse_button(std::uint8_t sdl_button) {
    switch (sdl_button) {
        case SDL_BUTTON_LEFT:
            return MouseButton::Left;
        case SDL_BUTTON_RIGHT:
            return MouseButton::Right;
        case SDL_BUTTON_MIDDLE:
            return MouseButton::Middle;
        default:
            return std::nullopt;
    }
}

}  // namespace

// The slot is locked only while the picture's size is read, never while the client size is.
PointerGeometry SdlViewerWindow::pointer_geometry() {
    auto [width, height] = frame_slot_->with([](const FrameSlot& slot) {
        return std::pair{slot.width, slot.height};
    });
    AreaSize client = client_size();
    return PointerGeometry{width, height, picture_area(client.width, client.height, band_height())};
}

// A failed send means the pump has ended; the events are dropped.
void SdlViewerWindow::send(const std::vector<InputEvent>& events) {
    if (!input_) {
        return;
    }
    for (const auto& event : events) {
        (void)input_->send(event);
    }
}

// While a button is held SDL keeps the pointer's events coming from outside the window too,
// which is what the capture asks for.
void SdlViewerWindow::carry_out(const ControlOutcome& outcome) {
    send(outcome.events);
    if (outcome.toggle_full_screen) {
        toggle_full_screen();
    }
}

void SdlViewerWindow::forward_button(const SDL_MouseButtonEvent& event) {
    auto button = mouse_button(event.button);
    if (!button) {
        return;
    }
    const ClientPoint point{event.x, event.y};
    const PointerGeometry geometry = pointer_geometry();
    carry_out(event.type == SDL_MOUSEBUTTONUP ? control_.release(*button, point, geometry)
                                              : control_.press(*button, point, geometry));
}

void SdlViewerWindow::forward_motion(const SDL_MouseMotionEvent& event) {
    carry_out(control_.move(ClientPoint{event.x, event.y}, pointer_geometry()));
}

void SdlViewerWindow::forward_wheel(const SDL_MouseWheelEvent& event) {
    // 120 a notch as on Windows, positive away from the user; SDL reports fractions of a notch
    // from high-resolution wheels and touchpads. Horizontal scrolling is not sent.
    float notches = event.preciseY;
    if (event.direction == SDL_MOUSEWHEEL_FLIPPED) {
        notches = -notches;
    }
    const long delta = std::lround(notches * 120.0f);
    if (delta == 0) {
        return;
    }
    const auto clamped = static_cast<std::int16_t>(std::clamp<long>(delta, -32768, 32767));
    int x = 0;
    int y = 0;
    SDL_GetMouseState(&x, &y);
    carry_out(control_.wheel(clamped, ClientPoint{x, y}, pointer_geometry()));
}

bool SdlViewerWindow::forward_key(const SDL_KeyboardEvent& event) {
    auto code = set1_code(event.keysym.scancode);
    if (!code) {
        return control_.controlling();  // a key the host has no scan code for
    }
    const bool was_controlling = control_.controlling();
    const ControlOutcome outcome = control_.key(*code, event.type == SDL_KEYUP);
    carry_out(outcome);
    return was_controlling || *code == kEscapeKey || outcome.toggle_full_screen;
}

void SdlViewerWindow::release_held_input() {
    send(control_.focus_lost().events);
}

std::uint32_t SdlViewerWindow::band_height() const {
    return full_screen_ ? 0 : kStatusBandHeight;
}

void SdlViewerWindow::toggle_full_screen() {
    const bool full = !full_screen_;
    if (SDL_SetWindowFullscreen(window_.get(), full ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0) != 0) {
        return;  // stays as it was
    }
    full_screen_ = full;
    if (picture_shown_) {
        (void)present_picture();
    }
}

}  // namespace kestrum::viewer
