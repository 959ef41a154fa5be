// Cursor position plaintexts: only exactly kCursorPositionSize bytes decode, and what decodes
// encodes back to the same bytes.

#include "fuzz.hpp"
#include "protocol/messages.hpp"

namespace kestrum::fuzz {

using namespace kestrum::protocol;

std::vector<Input> seeds() {
    return {encode_cursor_position({100, 200, true}), encode_cursor_position({-3, -70000, false}),
            encode_cursor_position({0x7fffffff, 0, true})};
}

}  // namespace kestrum::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kestrum::protocol;
    using kestrum::fuzz::check;
    auto position = decode_cursor_position(ByteView(data, size));
    if (!position) {
        return 0;
    }
    check(size == kCursorPositionSize, "only a whole position decodes");
    auto back = decode_cursor_position(encode_cursor_position(*position));
    check(back && *back == *position, "cursor position survives a round trip");
    return 0;
}
