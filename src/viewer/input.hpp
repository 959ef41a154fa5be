// Turning the main window's mouse and key messages into input events for the host, free of any
// window system: the caller takes and releases the mouse capture and sends what comes back.
#pragma once

#include <cstdint>
#include <optional>

#include "viewer/input_queue.hpp"

namespace kestrum::viewer {

// The band at the bottom of the client area that the picture never covers.
inline constexpr std::uint32_t kStatusBandHeight = 36;
inline constexpr std::uint64_t kEscapeKey = 0x1B;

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
// status band at the bottom. The presenter is sized with the same rule.
AreaSize picture_area(std::int64_t client_width, std::int64_t client_height);

// What a pointer position is mapped through: the size of the newest picture and the area it is
// shown in.
struct PointerGeometry {
    std::uint32_t picture_width = 0;
    std::uint32_t picture_height = 0;
    AreaSize area;
};

// The position scaled to 0..65535 across the displayed picture; nothing over the bars around
// it, over the status band, outside the window, or before a picture of at least 2x2 exists.
std::optional<protocol::Pointer> map_pointer(ClientPoint point, const PointerGeometry& geometry,
                                             bool left_button_down);

// Scan code from bits 16..23 of a key message's lParam; released, and extended from bit 24.
protocol::Key key_event(std::int64_t lparam, bool released);

// Whether the user controls the host, and the left button's state.
class RemoteControl {
  public:
    bool controlling() const { return controlling_; }
    bool left_button_down() const { return left_button_down_; }

    // A new session starts without control.
    void reset() { controlling_ = false; }

    // A left-button press takes control (also when already held); the caller captures the mouse.
    std::optional<protocol::Pointer> press(ClientPoint point, const PointerGeometry& geometry);
    // Nothing while not controlling.
    std::optional<protocol::Pointer> move(ClientPoint point, const PointerGeometry& geometry);
    // The button is recorded as up in any case; an event only while controlling.
    std::optional<protocol::Pointer> release(ClientPoint point, const PointerGeometry& geometry);

    struct KeyOutcome {
        bool release_capture = false;
        std::optional<protocol::Key> event;
    };
    // Esc, pressed or released, gives control back and is never forwarded. Other keys are
    // forwarded only while controlling.
    KeyOutcome key(std::uint64_t virtual_key, std::int64_t lparam, bool released);

  private:
    bool controlling_ = false;
    bool left_button_down_ = false;
};

}  // namespace kestrum::viewer
