/*
 * Turns window mouse and key events into Pointer and Key messages, keeping what the user holds
 * apart from what the host was told. buttons_down_ and keys_down_ follow the devices even without
 * control; host_buttons_ and host_keys_ follow the messages given out, so that release_all() can
 * undo them. Positions pass through map_pointer(), and send_pointer() then records and queues the
 * result. key() deals with Esc and the viewer's own combinations before it forwards anything.
 * Returned events are recorded as sent at once, so the caller has to send them all.
 */
#include "viewer/input.hpp"

#include <algorithm>

#include "codec/canvas.hpp"

namespace kestrum::viewer {

namespace {

std::uint32_t at_least_two(std::int64_t side) {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(side, 2, UINT32_MAX));
}

// The offset must not be negative and the extent not zero; map_pointer() rejects such positions
// first. Over 200 pixels, offset 100 gives 32767 and the last one, 199, gives 65207.
std::uint16_t scale(std::int64_t offset, std::uint32_t extent) {
    std::uint64_t scaled = static_cast<std::uint64_t>(offset) * 65535 / extent;
    return static_cast<std::uint16_t>(std::min<std::uint64_t>(scaled, 65535));
}

}  // namespace

ClientPoint mouse_position(std::int64_t lparam) {
    // Going through int16_t keeps the sign, which positions left of or above the client area need:
    // a low half of 0xFFF6 is -10, not 65526.
    auto x = static_cast<std::int16_t>(static_cast<std::uint16_t>(lparam & 0xFFFF));
    auto y = static_cast<std::int16_t>(static_cast<std::uint16_t>((lparam >> 16) & 0xFFFF));
    return {x, y};
}

AreaSize picture_area(std::int64_t client_width, std::int64_t client_height,
                      std::uint32_t band_height) {
    std::uint32_t height = at_least_two(client_height);
    // The comparison keeps the unsigned subtraction from wrapping. A 640 pixel client with a 36
    // pixel band leaves 604; one of 20 pixels gives 0, raised to 2 below.
    height = height > band_height ? height - band_height : 0;
    return {at_least_two(client_width), std::max<std::uint32_t>(height, 2)};
}

std::optional<protocol::Pointer> map_pointer(ClientPoint point, const PointerGeometry& geometry,
                                             std::uint8_t buttons, std::int16_t wheel) {
    if (geometry.picture_width < 2 || geometry.picture_height < 2) {
        return std::nullopt;
    }
    codec::Rect fit = codec::fit_rect(geometry.picture_width, geometry.picture_height,
                                      geometry.area.width, geometry.area.height);
    std::int64_t x = point.x;
    std::int64_t y = point.y;
    if (x < fit.x || y < fit.y || x >= std::int64_t{fit.x} + fit.width ||
        y >= std::int64_t{fit.y} + fit.height) {
        return std::nullopt;
    }
    return protocol::Pointer{
        .x = scale(x - fit.x, fit.width),
        .y = scale(y - fit.y, fit.height),
        .buttons = buttons,
        .wheel = wheel,
    };
}

KeyCode key_code(std::int64_t lparam) {
    return KeyCode{static_cast<std::uint16_t>((lparam >> 16) & 0xFF), (lparam & 0x01000000) != 0};
}

protocol::Key key_message(KeyCode code, bool released) {
    std::uint8_t flags = released ? protocol::Key::kReleased : 0;
    if (code.extended) {
        flags |= protocol::Key::kExtended;
    }
    return protocol::Key{code.scan, flags};
}

// buttons_down_ and keys_down_ are left alone, because what the user physically holds does not
// change with the session.
void RemoteControl::reset() {
    controlling_ = false;
    session_ended_ = false;
    kept_local_.clear();
    host_keys_.clear();
    host_buttons_ = 0;
}

void RemoteControl::send_pointer(ControlOutcome& outcome,
                                 std::optional<protocol::Pointer> pointer) {
    // A position off the picture changes no state, so host_buttons_ still matches the last Pointer
    // given out.
    if (!pointer) {
        return;
    }
    last_pointer_ = *pointer;
    host_buttons_ = pointer->buttons;
    outcome.events.push_back(*pointer);
}

ControlOutcome RemoteControl::press(MouseButton button, ClientPoint point,
                                    const PointerGeometry& geometry) {
    // Recorded before the control check, so a right button already down when a left press takes
    // control is sent along with it: 2 | 1 = 3.
    buttons_down_ |= static_cast<std::uint8_t>(button);
    if (button == MouseButton::Left && !session_ended_) {
        controlling_ = true;
    }
    ControlOutcome outcome;
    if (!controlling_) {
        return outcome;
    }
    outcome.capture = true;
    send_pointer(outcome, map_pointer(point, geometry, buttons_down_));
    return outcome;
}

ControlOutcome RemoteControl::release(MouseButton button, ClientPoint point,
                                      const PointerGeometry& geometry) {
    buttons_down_ &= static_cast<std::uint8_t>(~static_cast<std::uint8_t>(button));
    ControlOutcome outcome;
    if (!controlling_) {
        return outcome;
    }
    auto pointer = map_pointer(point, geometry, buttons_down_);
    if (!pointer && (host_buttons_ & static_cast<std::uint8_t>(button)) != 0) {
        // Let go off the picture (over a bar, the band or outside the window) after a drag: the
        // host still holds the button, and would until the pointer came back over the picture.
        // It is released where the host last saw the pointer.
        pointer = last_pointer_;
        // The mask drops the released button without adding one the host has not heard of. If the
        // host holds Left (1) and Middle (4) went down off the picture, releasing Left gives 1 & 4
        // = 0. last_pointer_ is valid here, since a nonzero host_buttons_ means a Pointer was
        // sent.
        pointer->buttons = host_buttons_ & buttons_down_;
        pointer->wheel = 0;
    }
    send_pointer(outcome, pointer);
    return outcome;
}

ControlOutcome RemoteControl::move(ClientPoint point, const PointerGeometry& geometry) {
    ControlOutcome outcome;
    if (controlling_) {
        send_pointer(outcome, map_pointer(point, geometry, buttons_down_));
    }
    return outcome;
}

ControlOutcome RemoteControl::wheel(std::int16_t delta, ClientPoint point,
                                    const PointerGeometry& geometry) {
    ControlOutcome outcome;
    if (controlling_ && delta != 0) {
        send_pointer(outcome, map_pointer(point, geometry, buttons_down_, delta));
    }
    return outcome;
}

bool RemoteControl::is_down(std::uint16_t scan) const {
    return keys_down_.contains({scan, false}) || keys_down_.contains({scan, true});
}

ControlOutcome RemoteControl::key(KeyCode code, bool released) {
    ControlOutcome outcome;
    if (code == kEscapeKey) {
        keys_down_.erase(code);
        // Must run while host_keys_ and host_buttons_ still tell what is held. The release of Esc
        // comes through here too and normally finds nothing left to release.
        outcome.events = release_all();
        outcome.release_capture = true;
        controlling_ = false;
        return outcome;
    }
    if (released) {
        keys_down_.erase(code);
        // The host never got this key's press as part of the combination, so its release is
        // swallowed as well.
        if (kept_local_.erase(code) > 0) {
            return outcome;
        }
        if (controlling_) {
            host_keys_.erase(code);
            outcome.events.push_back(key_message(code, true));
        }
        return outcome;
    }

    keys_down_.insert(code);
    if (kept_local_.contains(code)) {
        return outcome;  // the key repeats; the combination happened once
    }
    // Either Ctrl and either Alt will do. Enter is matched by scan code alone, so keypad Enter
    // counts, and it works without control. End must be the extended key, as keypad 1 shares its
    // scan code.
    const bool ctrl_alt = is_down(kLeftCtrlKey.scan) && is_down(kLeftAltKey.scan);
    if (ctrl_alt && code.scan == kEnterKey.scan) {
        kept_local_.insert(code);
        outcome.toggle_full_screen = true;
        return outcome;
    }
    if (ctrl_alt && code == kEndKey && controlling_) {
        kept_local_.insert(code);
        outcome.events = ctrl_alt_del();
        return outcome;
    }
    if (controlling_) {
        // Auto-repeat sends further presses, but the set holds the key once, so release_all()
        // gives a single release for it.
        host_keys_.insert(code);
        outcome.events.push_back(key_message(code, false));
    }
    return outcome;
}

// Control itself is kept, so input is forwarded again once the focus returns. The device state is
// cleared because releases made elsewhere will not arrive here.
ControlOutcome RemoteControl::focus_lost() {
    ControlOutcome outcome;
    outcome.events = release_all();
    keys_down_.clear();
    kept_local_.clear();
    buttons_down_ = 0;
    return outcome;
}

std::vector<InputEvent> RemoteControl::release_all() {
    std::vector<InputEvent> events;
    for (KeyCode code : host_keys_) {
        events.push_back(key_message(code, true));
    }
    host_keys_.clear();
    // Without a held button no Pointer is sent. Clearing both records makes a second call return
    // nothing.
    if (host_buttons_ != 0) {
        protocol::Pointer up = last_pointer_;
        up.buttons = 0;
        up.wheel = 0;
        events.push_back(up);
        host_buttons_ = 0;
    }
    return events;
}

ControlOutcome RemoteControl::session_ended() {
    ControlOutcome outcome;
    // Read before control is cleared, so capture is given back only if the user was controlling,
    // and a repeated call asks for nothing.
    outcome.release_capture = controlling_;
    controlling_ = false;
    session_ended_ = true;
    host_keys_.clear();
    host_buttons_ = 0;
    return outcome;
}

std::vector<InputEvent> RemoteControl::ctrl_alt_del() const {
    // Looks at host_keys_, not keys_down_: a Ctrl pressed before control was taken is down here
    // but unknown to the host, and has to be added.
    auto held_on_host = [this](std::uint16_t scan) {
        return host_keys_.contains({scan, false}) || host_keys_.contains({scan, true});
    };
    std::vector<KeyCode> added;
    for (KeyCode modifier : {kLeftCtrlKey, kLeftAltKey}) {
        if (!held_on_host(modifier.scan)) {
            added.push_back(modifier);
        }
    }
    std::vector<InputEvent> events;
    for (KeyCode modifier : added) {
        events.push_back(key_message(modifier, false));
    }
    events.push_back(key_message(kDeleteKey, false));
    events.push_back(key_message(kDeleteKey, true));
    // Added modifiers are released in reverse order. If the host holds only Ctrl, the events are
    // Alt down, Delete down, Delete up, Alt up. host_keys_ needs no update, as every press added
    // here is also released.
    for (auto it = added.rbegin(); it != added.rend(); ++it) {
        events.push_back(key_message(*it, true));
    }
    return events;
}

}  // namespace kestrum::viewer
