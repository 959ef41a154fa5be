#pragma once

// Plaintexts carried inside session records: control messages (both directions), cursor
// positions and video fragment bodies.

#include <cstdint>
#include <expected>
#include <variant>

#include "protocol/assemble.hpp"
#include "protocol/buf.hpp"

namespace kestrum::protocol {

struct Request {
    bool operator==(const Request&) const = default;
};
struct Accept {
    bool operator==(const Accept&) const = default;
};
struct Deny {
    bool operator==(const Deny&) const = default;
};
struct Reserved4 {
    bool operator==(const Reserved4&) const = default;
};
struct FrameLost {
    bool operator==(const FrameLost&) const = default;
};
struct Bye {
    bool operator==(const Bye&) const = default;
};
struct Ping {
    std::uint64_t stamp_ms = 0;
    bool operator==(const Ping&) const = default;
};
struct Pong {
    std::uint64_t stamp_ms = 0;
    bool operator==(const Pong&) const = default;
};
// Six values the host reports about itself; the viewer does not interpret them.
struct HostInfo {
    std::uint32_t value1 = 0;
    std::uint32_t value2 = 0;
    std::int32_t value3 = 0;
    std::int32_t value4 = 0;
    std::uint32_t value5 = 0;
    std::uint32_t value6 = 0;
    bool operator==(const HostInfo&) const = default;
};
// Position over the host picture, 0 to 65535 edge to edge on each axis.
struct Pointer {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    std::uint8_t buttons = 0;
    std::int16_t wheel = 0;
    bool operator==(const Pointer&) const = default;
};
struct Key {
    static constexpr std::uint8_t kReleased = 0x01;
    static constexpr std::uint8_t kExtended = 0x02;

    std::uint16_t scan = 0;
    std::uint8_t flags = 0;
    bool operator==(const Key&) const = default;
};
// A cursor image: width x height pixels of blue, green, red, straight alpha, top row first.
struct CursorShape {
    static constexpr std::uint32_t kMaxSide = 256;
    static constexpr std::size_t kMaxPixelBytes = 262144;

    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int32_t hot_x = 0;
    std::int32_t hot_y = 0;
    Bytes pixels;
    bool operator==(const CursorShape&) const = default;
};
struct Fragment {
    VideoFragment fragment;
    bool operator==(const Fragment&) const = default;
};
// Host to viewer, once the session runs: the host adapts its bitrate to the viewer's
// ReceiveReports and wants one every period_ms. A viewer that does not know the kind ignores
// it, and one that does sends reports only after it, so a host that never sends it never
// receives a ReceiveReport.
struct ReceiveReportsWanted {
    std::uint16_t period_ms = 0;
    bool operator==(const ReceiveReportsWanted&) const = default;
};
// Viewer to host: what came in over the last interval_ms. queue_delay_ms is how far the
// least one-way delay of the interval's frames lies above the least of the last seconds, the
// delay a queue on the way has added; kUnknownDelay when no frame came.
struct ReceiveReport {
    static constexpr std::uint16_t kUnknownDelay = 0xFFFF;

    std::uint16_t interval_ms = 0;
    std::uint32_t received_bytes = 0;  // every media datagram of the interval
    std::uint16_t frames = 0;          // frames completed
    std::uint16_t frames_lost = 0;     // frames given up
    std::uint16_t queue_delay_ms = kUnknownDelay;
    bool operator==(const ReceiveReport&) const = default;
};

// The alternative at index i has the type byte i + 1.
using ControlMessage =
    std::variant<Request, Accept, Deny, Reserved4, FrameLost, Bye, Ping, Pong, HostInfo, Pointer,
                 Key, CursorShape, Fragment, ReceiveReportsWanted, ReceiveReport>;

inline std::uint8_t control_type(const ControlMessage& message) {
    return static_cast<std::uint8_t>(message.index() + 1);
}

// Appends the type byte and the fields. A CursorShape whose pixel count does not match its
// size is Invalid before anything is written.
std::expected<void, WireError> encode_control(const ControlMessage& message, Writer& writer);
// Reads one message; the caller checks with finish() that nothing follows.
std::expected<ControlMessage, WireError> decode_control(Reader& reader);

// The whole plaintext of one control record.
std::expected<Bytes, WireError> encode_control(const ControlMessage& message);
std::expected<ControlMessage, WireError> decode_control(ByteView plaintext);

// The host's cursor, in pixels of the video picture.
struct CursorPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool visible = false;
    bool operator==(const CursorPosition&) const = default;
};

inline constexpr std::size_t kCursorPositionSize = 9;

Bytes encode_cursor_position(const CursorPosition& position);
std::expected<CursorPosition, WireError> decode_cursor_position(ByteView plaintext);

// The plaintext of a video datagram: count, key flag, stamp and data. Frame number and index
// travel in the datagram header and are not part of it.

std::expected<Bytes, WireError> encode_fragment_body(const VideoFragment& fragment);
// Only the encoding is checked here; count, index and empty data are the caller's to judge.
std::expected<VideoFragment, WireError> decode_fragment_body(ByteView plaintext,
                                                             std::uint32_t frame_id,
                                                             std::uint16_t index);

}  // namespace kestrum::protocol
