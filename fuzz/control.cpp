// Control message plaintexts: decode, and a message that decodes must encode and decode back
// to itself.

#include "fuzz.hpp"
#include "protocol/messages.hpp"

namespace kestrum::fuzz {

using namespace kestrum::protocol;

std::vector<Input> seeds() {
    CursorShape shape;
    shape.width = 2;
    shape.height = 2;
    shape.hot_x = 1;
    shape.hot_y = -1;
    shape.pixels = Bytes(16, 0x80);
    VideoFragment fragment;
    fragment.frame_id = 7;
    fragment.index = 1;
    fragment.count = 3;
    fragment.key = true;
    fragment.stamp = 90000;
    fragment.data = Bytes(20, 0x65);
    const ControlMessage messages[] = {
        Request{},
        Accept{},
        Deny{},
        Reserved4{},
        FrameLost{},
        Bye{},
        Ping{123456789},
        Pong{987654321},
        HostInfo{1920, 1080, -5, 7, 60, 1},
        Pointer{32768, 100, 1, -120},
        Key{0x1e, Key::kReleased | Key::kExtended},
        shape,
        Fragment{fragment},
        ReceiveReportsWanted{200},
        ReceiveReport{200, 250000, 12, 1, 37},
    };
    std::vector<Input> out;
    for (const ControlMessage& message : messages) {
        if (auto bytes = encode_control(message)) {
            out.push_back(std::move(*bytes));
        }
    }
    return out;
}

}  // namespace kestrum::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kestrum::protocol;
    using kestrum::fuzz::check;
    auto message = decode_control(ByteView(data, size));
    // Refusing the input is a normal outcome; the checks below hold only for what decoded.
    if (!message) {
        return 0;
    }
    auto bytes = encode_control(*message);
    check(bytes.has_value(), "a decoded control message encodes");
    // Messages are compared, not bytes, so the input need not match the encoder's output exactly.
    // The check above has to come first because bytes is dereferenced here.
    auto back = decode_control(*bytes);
    check(back && *back == *message, "control message survives a round trip");
    if (const auto* shape = std::get_if<CursorShape>(&*message)) {
        check(shape->width <= CursorShape::kMaxSide && shape->height <= CursorShape::kMaxSide,
              "cursor shape within the side limit");
        // Widening width first carries the whole product out in std::size_t.
        check(shape->pixels.size() == std::size_t{shape->width} * shape->height * 4,
              "cursor pixels match the size");
    }
    if (const auto* fragment = std::get_if<Fragment>(&*message)) {
        check(fragment->fragment.well_formed(), "a decoded fragment is well formed");
    }
    return 0;
}
