// The records the UI thread and the session's threads (the pump's, and the decoding thread that
// stores each picture) share. Each sits behind its own mutex and is
// reached only through `Guarded::with`, which holds the lock for the length of one call: copy
// or replace fields there and do the work after it returns. Never reach one record from inside
// `with` on another.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "codec/h264.hpp"
#include "codec/picture.hpp"
#include "desk/viewer_session.hpp"
#include "protocol/buf.hpp"
#include "viewer/input_queue.hpp"
#include "viewer/store.hpp"

namespace kestrum::viewer {

template <class T>
class Guarded {
  public:
    template <class F>
    decltype(auto) with(F&& f) {
        std::lock_guard lock(mutex_);
        return std::invoke(std::forward<F>(f), value_);
    }

  private:
    std::mutex mutex_;
    T value_{};
};

inline constexpr std::string_view kInitialStatusText = "Enter the id and password";

struct SharedStatus {
    std::string text{kInitialStatusText};
    std::uint32_t ms = 0;  // round trip of the last answered ping
    // The figures of the last statistics period, as the session core published them.
    desk::SessionStatistics period{};
    // Set once the host accepted the session; until then, and until it ended, it is connecting.
    bool accepted = false;
    // Set once the session is over, however it ended; the figures then tell of nothing.
    bool ended = false;
};

// The host's cursor image: BGRA with straight alpha, rows top to bottom.
struct CursorImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int32_t hot_x = 0;
    std::int32_t hot_y = 0;
    protocol::Bytes pixels;
    bool operator==(const CursorImage&) const = default;
};

// The host's cursor position, in pixels of the remote picture.
struct CursorState {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool visible = false;
    bool operator==(const CursorState&) const = default;
};

// The newest decoded picture (laid out as the decoder left it, BGRA or NV12) and the remote
// cursor. `serial` grows by one with every stored picture, so the UI can tell a new one from the
// one it presented last. A window takes the pixels out (take_new_picture) and leaves memory for
// the next picture in their place; `width` and `height` stay those of the newest picture.
struct FrameSlot {
    protocol::Bytes pixels;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    codec::PixelLayout layout = codec::PixelLayout::Bgra;
    // An I420 picture's planes, in memory the decoder lends (`lent` keeps it alive).
    codec::I420Planes planes{};
    std::shared_ptr<const void> lent;
    std::uint64_t serial = 0;
    std::optional<CursorImage> cursor_shape;
    CursorState cursor;
};

using StatusHandle = std::shared_ptr<Guarded<SharedStatus>>;
using FrameSlotHandle = std::shared_ptr<Guarded<FrameSlot>>;

inline StatusHandle make_status() {
    return std::make_shared<Guarded<SharedStatus>>();
}
inline FrameSlotHandle make_frame_slot() {
    return std::make_shared<Guarded<FrameSlot>>();
}

void set_status(Guarded<SharedStatus>& status, std::string_view text);

// Replaces the picture (moving the pixels in) and advances `serial`, all under one lock so that
// a reader never sees pixels with another picture's size. Gives back the pixels of the picture
// replaced, for the decoder to fill again (empty when the slot held none).
protocol::Bytes store_picture(Guarded<FrameSlot>& slot, codec::DecodedFrame picture);
// The same for a BGRA picture.
protocol::Bytes store_picture(Guarded<FrameSlot>& slot, std::uint32_t width, std::uint32_t height,
                              protocol::Bytes pixels);

// Raised by the UI when the window closes; read by the pump and its UDP receiving task.
class StopFlag {
  public:
    void raise() { raised_.store(true, std::memory_order_relaxed); }
    bool is_raised() const { return raised_.load(std::memory_order_relaxed); }

  private:
    std::atomic<bool> raised_{false};
};

using StopFlagHandle = std::shared_ptr<StopFlag>;

// Everything a new session thread is given; moved into it.
struct SessionStart {
    ViewerStore store;
    std::uint64_t host_id = 0;
    std::string password;
    FrameSlotHandle frame_slot;
    StatusHandle status;
    InputReceiver input;
    StopFlagHandle stop;
};

}  // namespace kestrum::viewer
