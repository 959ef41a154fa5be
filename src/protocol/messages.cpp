#include "protocol/messages.hpp"

#include <type_traits>
#include <utility>

namespace kestrum::protocol {

namespace {

using Unit = std::expected<void, WireError>;

bool cursor_shape_pixels_match(const CursorShape& shape) {
    // Four bytes per pixel: a 32 by 32 shape needs 32 * 32 * 4 = 4096 bytes. The product is
    // widened first because 65536 by 65536 would already wrap to 0 in 32 bits.
    const std::uint64_t expected = std::uint64_t{shape.width} * shape.height * 4;
    return shape.pixels.size() == expected && shape.pixels.size() <= CursorShape::kMaxPixelBytes;
}

bool cursor_shape_valid(const CursorShape& shape) {
    // The sides are bounded before the pixel count is compared, so a zero or oversized side is
    // refused without reaching the multiplication.
    return shape.width >= 1 && shape.width <= CursorShape::kMaxSide && shape.height >= 1 &&
           shape.height <= CursorShape::kMaxSide && cursor_shape_pixels_match(shape);
}

Unit encode_fields(const Ping& ping, Writer& writer) {
    writer.write_u64(ping.stamp_ms);
    return {};
}

Unit encode_fields(const Pong& pong, Writer& writer) {
    writer.write_u64(pong.stamp_ms);
    return {};
}

Unit encode_fields(const HostInfo& info, Writer& writer) {
    // Six 4-byte values, 24 bytes in all. The third and fourth are signed, and decode_host_info
    // must read them as such.
    writer.write_u32(info.value1);
    writer.write_u32(info.value2);
    writer.write_i32(info.value3);
    writer.write_i32(info.value4);
    writer.write_u32(info.value5);
    writer.write_u32(info.value6);
    return {};
}

Unit encode_fields(const Pointer& pointer, Writer& writer) {
    // Takes 7 bytes: two for each coordinate, one for the buttons and two for the signed wheel
    // value.
    writer.write_u16(pointer.x);
    writer.write_u16(pointer.y);
    writer.write_u8(pointer.buttons);
    writer.write_i16(pointer.wheel);
    return {};
}

Unit encode_fields(const Key& key, Writer& writer) {
    writer.write_u16(key.scan);
    writer.write_u8(key.flags);
    return {};
}

Unit encode_fields(const CursorShape& shape, Writer& writer) {
    writer.write_u32(shape.width);
    writer.write_u32(shape.height);
    writer.write_i32(shape.hot_x);
    writer.write_i32(shape.hot_y);
    // The length prefix can make this fail, in which case the four fields before it are already in
    // the writer.
    return writer.write_bytes16(shape.pixels);
}

Unit encode_fields(const Fragment& fragment, Writer& writer) {
    return write_video_fragment(writer, fragment.fragment);
}

Unit encode_fields(const ReceiveReportsWanted& wanted, Writer& writer) {
    writer.write_u16(wanted.period_ms);
    return {};
}

Unit encode_fields(const ReceiveReport& report, Writer& writer) {
    writer.write_u16(report.interval_ms);
    writer.write_u32(report.received_bytes);
    writer.write_u16(report.frames);
    writer.write_u16(report.frames_lost);
    writer.write_u16(report.queue_delay_ms);
    return {};
}

// The kinds without fields.
template <typename Message>
Unit encode_fields(const Message&, Writer&) {
    // The overloads above win for their own types. A new kind with fields but no overload would
    // still compile and land here, sending its type byte alone.
    return {};
}

std::expected<ControlMessage, WireError> decode_ping(Reader& reader) {
    KESTRUM_TRY(stamp, reader.read_u64());
    return Ping{stamp};
}

std::expected<ControlMessage, WireError> decode_pong(Reader& reader) {
    KESTRUM_TRY(stamp, reader.read_u64());
    return Pong{stamp};
}

std::expected<ControlMessage, WireError> decode_host_info(Reader& reader) {
    KESTRUM_TRY(value1, reader.read_u32());
    KESTRUM_TRY(value2, reader.read_u32());
    KESTRUM_TRY(value3, reader.read_i32());
    KESTRUM_TRY(value4, reader.read_i32());
    KESTRUM_TRY(value5, reader.read_u32());
    KESTRUM_TRY(value6, reader.read_u32());
    return HostInfo{value1, value2, value3, value4, value5, value6};
}

std::expected<ControlMessage, WireError> decode_pointer(Reader& reader) {
    KESTRUM_TRY(x, reader.read_u16());
    KESTRUM_TRY(y, reader.read_u16());
    KESTRUM_TRY(buttons, reader.read_u8());
    KESTRUM_TRY(wheel, reader.read_i16());
    return Pointer{x, y, buttons, wheel};
}

std::expected<ControlMessage, WireError> decode_key(Reader& reader) {
    KESTRUM_TRY(scan, reader.read_u16());
    KESTRUM_TRY(flags, reader.read_u8());
    return Key{scan, flags};
}

std::expected<ControlMessage, WireError> decode_cursor_shape(Reader& reader) {
    KESTRUM_TRY(width, reader.read_u32());
    KESTRUM_TRY(height, reader.read_u32());
    KESTRUM_TRY(hot_x, reader.read_i32());
    KESTRUM_TRY(hot_y, reader.read_i32());
    // The limit applies to the length read from the wire; whether the pixels fit the width and
    // height is checked afterwards, once the shape is put together.
    KESTRUM_TRY(pixels, reader.read_bytes16(CursorShape::kMaxPixelBytes));
    CursorShape shape{width, height, hot_x, hot_y, std::move(pixels)};
    if (!cursor_shape_valid(shape)) {
        return std::unexpected(WireError::Invalid);
    }
    return shape;
}

std::expected<ControlMessage, WireError> decode_fragment(Reader& reader) {
    KESTRUM_TRY(fragment, read_video_fragment(reader));
    return Fragment{std::move(fragment)};
}

std::expected<ControlMessage, WireError> decode_reports_wanted(Reader& reader) {
    KESTRUM_TRY(period_ms, reader.read_u16());
    return ReceiveReportsWanted{period_ms};
}

std::expected<ControlMessage, WireError> decode_receive_report(Reader& reader) {
    KESTRUM_TRY(interval_ms, reader.read_u16());
    KESTRUM_TRY(received_bytes, reader.read_u32());
    KESTRUM_TRY(frames, reader.read_u16());
    KESTRUM_TRY(frames_lost, reader.read_u16());
    KESTRUM_TRY(queue_delay_ms, reader.read_u16());
    return ReceiveReport{interval_ms, received_bytes, frames, frames_lost, queue_delay_ms};
}

}  // namespace

std::expected<void, WireError> encode_control(const ControlMessage& message, Writer& writer) {
    // Checked before the type byte is written, so a refused shape leaves the writer as it was.
    if (const auto* shape = std::get_if<CursorShape>(&message)) {
        if (!cursor_shape_pixels_match(*shape)) {
            return std::unexpected(WireError::Invalid);
        }
    }
    // The number written here has to match the case in decode_control that builds the same kind.
    writer.write_u8(control_type(message));
    return std::visit([&](const auto& fields) { return encode_fields(fields, writer); }, message);
}

std::expected<ControlMessage, WireError> decode_control(Reader& reader) {
    KESTRUM_TRY(type, reader.read_u8());
    switch (type) {
        case 1:
            return Request{};
        case 2:
            return Accept{};
        case 3:
            return Deny{};
        case 4:
            return Reserved4{};
        case 5:
            return FrameLost{};
        case 6:
            return Bye{};
        case 7:
            return decode_ping(reader);
        case 8:
            return decode_pong(reader);
        case 9:
            return decode_host_info(reader);
        case 10:
            return decode_pointer(reader);
        case 11:
            return decode_key(reader);
        case 12:
            return decode_cursor_shape(reader);
        case 13:
            return decode_fragment(reader);
        case 14:
            return decode_reports_wanted(reader);
        case 15:
            return decode_receive_report(reader);
        default:
            return std::unexpected(WireError::UnknownTag);
    }
}

std::expected<Bytes, WireError> encode_control(const ControlMessage& message) {
    Bytes out;
    Writer writer(out);
    // On failure the partly filled buffer is dropped and just the error is returned.
    if (auto written = encode_control(message, writer); !written) {
        return std::unexpected(written.error());
    }
    return out;
}

std::expected<ControlMessage, WireError> decode_control(ByteView plaintext) {
    Reader reader(plaintext);
    KESTRUM_TRY(message, decode_control(reader));
    // The plaintext must hold exactly one message, so the reader has to be at its end.
    if (auto finished = reader.finish(); !finished) {
        return std::unexpected(finished.error());
    }
    return message;
}

Bytes encode_cursor_position(const CursorPosition& position) {
    Bytes out;
    out.reserve(kCursorPositionSize);
    Writer writer(out);
    // Two 4-byte coordinates and one flag byte make 9 bytes.
    writer.write_i32(position.x);
    writer.write_i32(position.y);
    writer.write_u8(position.visible ? 1 : 0);
    return out;
}

std::expected<CursorPosition, WireError> decode_cursor_position(ByteView plaintext) {
    Reader reader(plaintext);
    KESTRUM_TRY(x, reader.read_i32());
    KESTRUM_TRY(y, reader.read_i32());
    KESTRUM_TRY(visible, reader.read_u8());
    if (auto finished = reader.finish(); !finished) {
        return std::unexpected(finished.error());
    }
    // A flag other than 1 reads as hidden and is not an error.
    return CursorPosition{x, y, visible == 1};
}

std::expected<Bytes, WireError> encode_fragment_body(const VideoFragment& fragment) {
    Bytes out;
    // Count, key flag, stamp and length prefix take 2 + 1 + 4 + 2 = 9 bytes, so 1000 data bytes
    // give a body of 1009. The frame id and index are not written; the receiver must learn them
    // some other way.
    out.reserve(9 + fragment.data.size());
    Writer writer(out);
    writer.write_u16(fragment.count);
    writer.write_u8(fragment.key ? 1 : 0);
    writer.write_u32(fragment.stamp);
    if (auto written = writer.write_bytes16(fragment.data); !written) {
        return std::unexpected(written.error());
    }
    return out;
}

// Undoes encode_fragment_body. The caller supplies frame_id and index, which are copied into the
// result as given and not compared with the decoded count.
std::expected<VideoFragment, WireError> decode_fragment_body(ByteView plaintext,
                                                             std::uint32_t frame_id,
                                                             std::uint16_t index) {
    Reader reader(plaintext);
    KESTRUM_TRY(count, reader.read_u16());
    KESTRUM_TRY(key, reader.read_u8());
    KESTRUM_TRY(stamp, reader.read_u32());
    // Data longer than kMaxFragmentData is refused, the same limit that cut_frame applies when
    // cutting.
    KESTRUM_TRY(data, reader.read_bytes16(kMaxFragmentData));
    if (auto finished = reader.finish(); !finished) {
        return std::unexpected(finished.error());
    }
    VideoFragment fragment;
    fragment.frame_id = frame_id;
    fragment.index = index;
    fragment.count = count;
    // As with the cursor flag, any value but 1 means false.
    fragment.key = key == 1;
    fragment.stamp = stamp;
    fragment.data = std::move(data);
    return fragment;
}

#undef KESTRUM_TRY

}  // namespace kestrum::protocol
