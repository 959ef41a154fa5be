// Remote control rules, free of any window system: when control is taken and given back, how
// a window position maps onto the remote picture, which buttons and keys the host believes
// held, and the viewer's own key combinations. Each viewer feeds its window's mouse and key
// events in, sends the events that come back in order, and carries out the window actions.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "viewer/input_queue.hpp"

namespace kestrum::viewer {

// The band at the bottom of the client area that the picture never covers.
inline constexpr std::uint32_t kStatusBandHeight = 36;

struct ClientPoint {
    int x = 0;
    int y = 0;
};

// The signed 16-bit halves of a mouse message's lParam: low half x, high half y.
ClientPoint mouse_position(std::int64_t lparam);

struct AreaSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const AreaSize&) const = default;
};

// The part of the client area the picture is fitted into: each side at least 2, less the
// status band at the bottom (none in full screen). The presenter is sized with the same rule.
AreaSize picture_area(std::int64_t client_width, std::int64_t client_height,
                      std::uint32_t band_height = kStatusBandHeight);

// What a pointer position is mapped through: the size of the newest picture and the area it is
// shown in.
struct PointerGeometry {
    std::uint32_t picture_width = 0;
    std::uint32_t picture_height = 0;
    AreaSize area;
};

// The position scaled to 0..65535 across the displayed picture, with `buttons` and `wheel` as
// given; nothing over the bars around it, over the status band, outside the window, or before a
// picture of at least 2x2 exists.
std::optional<protocol::Pointer> map_pointer(ClientPoint point, const PointerGeometry& geometry,
                                             std::uint8_t buttons, std::int16_t wheel = 0);

// The bits of a Pointer's buttons byte.
enum class MouseButton : std::uint8_t { Left = 1, Right = 2, Middle = 4 };

// A key as the keyboard reports it: its 8-bit set-1 scan code and whether it comes with the
// E0 prefix (right Ctrl, the arrows, keypad Enter, ...).
struct KeyCode {
    std::uint16_t scan = 0;
    bool extended = false;
    auto operator<=>(const KeyCode&) const = default;
};

inline constexpr KeyCode kEscapeKey{0x01, false};
inline constexpr KeyCode kEnterKey{0x1C, false};
inline constexpr KeyCode kLeftCtrlKey{0x1D, false};
inline constexpr KeyCode kLeftAltKey{0x38, false};
inline constexpr KeyCode kDeleteKey{0x53, true};
inline constexpr KeyCode kEndKey{0x4F, true};

// Scan code from bits 16..23 of a key message's lParam, extended from bit 24.
KeyCode key_code(std::int64_t lparam);

// The Key message for a press or release of `code`.
protocol::Key key_message(KeyCode code, bool released);

// What one window event gives: the events for the host, to be sent in this order, and what the
// window should do.
struct ControlOutcome {
    std::vector<InputEvent> events;
    bool capture = false;          // take the mouse capture
    bool release_capture = false;  // give the mouse capture back
    bool toggle_full_screen = false;
};

// Whether the user controls the host, what the mouse and keyboard hold, and what the host has
// been told is held. Everything the host was told is pressed is released again when control
// ends with Esc, when the window loses the focus and when the caller asks (the window closes).
// Control also ends with the session.
class RemoteControl {
  public:
    bool controlling() const { return controlling_; }
    std::uint8_t buttons_down() const { return buttons_down_; }

    // A new session starts without control and with nothing held on the host.
    void reset();

    // A left-button press takes control (also when already held) and the mouse capture; other
    // buttons are forwarded only while controlling. Capture is asked for on every press while
    // controlling, so it is held while any button is down.
    ControlOutcome press(MouseButton button, ClientPoint point, const PointerGeometry& geometry);
    // The button is recorded as up in any case; an event only while controlling. A button the
    // host holds is released also off the picture, at the pointer's last position on it.
    ControlOutcome release(MouseButton button, ClientPoint point, const PointerGeometry& geometry);
    // Nothing while not controlling.
    ControlOutcome move(ClientPoint point, const PointerGeometry& geometry);
    // One Pointer per wheel event with the delta as given (120 a notch, positive away from the
    // user), only while controlling and over the picture.
    ControlOutcome wheel(std::int16_t delta, ClientPoint point, const PointerGeometry& geometry);

    // Esc, pressed or released, releases everything held on the host, gives control back and is
    // never forwarded. Ctrl+Alt+Enter toggles full screen and Ctrl+Alt+End sends Ctrl+Alt+Del;
    // neither Enter nor End reaches the host then. Other keys are forwarded while controlling.
    ControlOutcome key(KeyCode code, bool released);

    // The window lost the keyboard focus: the releases it will not see are sent now.
    ControlOutcome focus_lost();

    // Releases for every key and button the host was told is pressed, and forgets them.
    std::vector<InputEvent> release_all();

    // The session has ended (the host or the relay is gone): control is given back, so that the
    // viewer's own keys (Alt+F4, ...) work again, and a click does not take it again before
    // reset(). Nothing is released on a host that is gone. Once ended, this gives nothing more.
    ControlOutcome session_ended();

    // Ctrl, Alt and Delete pressed and released, leaving Ctrl or Alt held when the host holds
    // them already. Sent whether or not the user controls the host.
    std::vector<InputEvent> ctrl_alt_del() const;

  private:
    bool is_down(std::uint16_t scan) const;
    void send_pointer(ControlOutcome& outcome, std::optional<protocol::Pointer> pointer);

    bool controlling_ = false;
    bool session_ended_ = false;
    std::uint8_t buttons_down_ = 0;   // as the mouse reports them
    std::set<KeyCode> keys_down_;     // as the keyboard reports them, forwarded or not
    std::set<KeyCode> kept_local_;    // held keys that made a combination of the viewer's own
    std::set<KeyCode> host_keys_;     // pressed on the host
    std::uint8_t host_buttons_ = 0;   // held on the host: the last Pointer's buttons
    protocol::Pointer last_pointer_;  // where the host last saw the pointer
};

}  // namespace kestrum::viewer
