#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/session.hpp"

namespace kestrum::protocol {
namespace {

// One message with its full plaintext; the first byte is the type that control_type must also
// report.
struct KnownEncoding {
    std::string name;
    ControlMessage message;
    Bytes bytes;
};

// The pixel byte count is passed separately from the dimensions so that a test can build a shape
// whose two parts disagree.
CursorShape shape_of(std::uint32_t width, std::uint32_t height, std::size_t pixel_bytes) {
    return CursorShape{width, height, 0, 0, Bytes(pixel_bytes, 0x7F)};
}

std::vector<KnownEncoding> known_encodings() {
    VideoFragment fragment{
        .frame_id = 1, .index = 0, .count = 1, .key = true, .stamp = 0, .data = {0xAB}};
    return {
        {"Request", Request{}, {0x01}},
        {"Accept", Accept{}, {0x02}},
        {"Deny", Deny{}, {0x03}},
        {"Reserved4", Reserved4{}, {0x04}},
        {"FrameLost", FrameLost{}, {0x05}},
        {"Bye", Bye{}, {0x06}},
        {"Ping", Ping{1}, {0x07, 0, 0, 0, 0, 0, 0, 0, 1}},
        {"Pong", Pong{0x0102030405060708}, {0x08, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"HostInfo",
         HostInfo{1920, 1080, -1, -2, 3, 0xFFFFFFFF},
         {0x09, 0x00, 0x00, 0x07, 0x80, 0x00, 0x00, 0x04, 0x38, 0xFF, 0xFF, 0xFF, 0xFF,
          0xFF, 0xFF, 0xFF, 0xFE, 0x00, 0x00, 0x00, 0x03, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"Pointer", Pointer{32768, 0, 1, 0}, {0x0A, 0x80, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}},
        {"PointerWheel",
         Pointer{1, 65535, 0, -120},
         {0x0A, 0x00, 0x01, 0xFF, 0xFF, 0x00, 0xFF, 0x88}},
        {"KeyEnterReleased", Key{0x1C, Key::kReleased}, {0x0B, 0x00, 0x1C, 0x01}},
        {"CursorShape",
         CursorShape{1, 1, -3, 2, {1, 2, 3, 4}},
         {0x0C, 0, 0, 0, 1, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFD, 0, 0, 0, 2, 0, 4, 1, 2, 3, 4}},
        {"Fragment", Fragment{fragment}, {0x0D, 0, 0, 0, 1, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 1, 0xAB}},
        {"ReceiveReportsWanted", ReceiveReportsWanted{200}, {0x0E, 0x00, 0xC8}},
        {"ReceiveReport",
         ReceiveReport{250, 0x01020304, 15, 2, ReceiveReport::kUnknownDelay},
         {0x0F, 0x00, 0xFA, 0x01, 0x02, 0x03, 0x04, 0x00, 0x0F, 0x00, 0x02, 0xFF, 0xFF}},
    };
}

TEST(ControlMessageCodec, EncodesKnownBytesAndDecodesThemBack) {
    for (const auto& known : known_encodings()) {
        SCOPED_TRACE(known.name);
        auto encoded = encode_control(known.message);
        // Stops the test before the result is dereferenced, since reading a value from a failed
        // result is undefined behaviour.
        ASSERT_TRUE(encoded.has_value());
        EXPECT_EQ(*encoded, known.bytes);
        EXPECT_EQ(control_type(known.message), known.bytes[0]);

        auto decoded = decode_control(known.bytes);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(*decoded, known.message);
    }
}

TEST(ControlMessageCodec, RejectsMalformedPlaintexts) {
    auto cursor_shape_bytes = [](std::uint32_t width, std::uint32_t height,
                                 std::uint16_t pixel_bytes) {
        Bytes out;
        Writer writer(out);
        writer.write_u8(12);
        writer.write_u32(width);
        writer.write_u32(height);
        writer.write_i32(0);
        writer.write_i32(0);
        (void)writer.write_bytes16(Bytes(pixel_bytes, 0));
        return out;
    };
    struct Case {
        std::string name;
        Bytes plaintext;
        WireError error;
    };
    const std::vector<Case> cases = {
        {"empty", {}, WireError::Truncated},
        {"type 0", {0x00}, WireError::UnknownTag},
        {"type 16", {0x10}, WireError::UnknownTag},
        {"ReceiveReportsWanted cut short", {0x0E, 0x00}, WireError::Truncated},
        {"ReceiveReport cut short",
         {0x0F, 0, 0xFA, 1, 2, 3, 4, 0, 15, 0, 2, 0xFF},
         WireError::Truncated},
        {"Accept with a trailing byte", {0x02, 0x00}, WireError::Invalid},
        {"Ping cut short", {0x07, 0, 0, 0, 0, 0, 0, 0}, WireError::Truncated},
        {"Key cut short", {0x0B, 0x00, 0x1C}, WireError::Truncated},
        {"cursor 16x16 with 1023 bytes", cursor_shape_bytes(16, 16, 1023), WireError::Invalid},
        {"cursor of width 0", cursor_shape_bytes(0, 16, 0), WireError::Invalid},
        {"cursor of width 257", cursor_shape_bytes(257, 1, 1028), WireError::Invalid},
        {"fragment with count 0",
         {0x0D, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0xAB},
         WireError::Invalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = decode_control(c.plaintext);
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error(), c.error);
    }
}

TEST(ControlMessageCodec, CursorShapeSizeRules) {
    Bytes sixteen = encode_control(shape_of(16, 16, 1024)).value();
    auto decoded = decode_control(sixteen);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(std::get<CursorShape>(*decoded).pixels.size(), 1024u);

    // 128 x 128 pixels need 65536 bytes, one more than a 16-bit length can carry.
    auto too_big = encode_control(shape_of(128, 128, 65536));
    ASSERT_FALSE(too_big.has_value());
    EXPECT_EQ(too_big.error(), WireError::Invalid);

    // A pixel count that does not match the size fails before anything is written.
    Bytes out;
    Writer writer(out);
    // This overload appends to the caller's buffer. Checking first matters because a failure
    // midway would leave a partial message there.
    auto mismatch = encode_control(shape_of(16, 16, 1023), writer);
    ASSERT_FALSE(mismatch.has_value());
    EXPECT_EQ(mismatch.error(), WireError::Invalid);
    EXPECT_TRUE(out.empty());
}

TEST(CursorPositionCodec, KnownBytesAndFlagRule) {
    EXPECT_EQ(encode_cursor_position({-1, 2, true}),
              (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x02, 0x01}));

    // A flag byte of 2 is accepted and reads as not visible, since only 1 in that byte's lowest
    // bit would mean visible. The length is strict, though: a tenth byte is an error.
    auto visible_two = decode_cursor_position(Bytes{0, 0, 0, 5, 0, 0, 0, 6, 2});
    ASSERT_TRUE(visible_two.has_value());
    EXPECT_EQ(*visible_two, (CursorPosition{5, 6, false}));

    auto ten_bytes = decode_cursor_position(Bytes{0, 0, 0, 5, 0, 0, 0, 6, 1, 0});
    ASSERT_FALSE(ten_bytes.has_value());
    EXPECT_EQ(ten_bytes.error(), WireError::Invalid);
}

TEST(FragmentBodyCodec, KnownBytesAndDataLimit) {
    VideoFragment fragment{.frame_id = 9,
                           .index = 2,
                           .count = 3,
                           .key = true,
                           .stamp = 0x01020304,
                           .data = {0xAA, 0xBB}};
    auto body = encode_fragment_body(fragment);
    ASSERT_TRUE(body.has_value());
    // The body starts at the count: 0x0003, key 1, the stamp, length 0x0002, then the data. Frame
    // id and index are not in it, so the decoder gets them as arguments, 9 and 2 here.
    EXPECT_EQ(*body, (Bytes{0x00, 0x03, 0x01, 0x01, 0x02, 0x03, 0x04, 0x00, 0x02, 0xAA, 0xBB}));
    auto decoded = decode_fragment_body(*body, 9, 2);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, fragment);

    // The length field says 0x0401 = 1025 and that many bytes really follow, so the refusal comes
    // from the data limit and not from truncation.
    Bytes too_long = {0x00, 0x01, 0x00, 0, 0, 0, 0, 0x04, 0x01};
    too_long.resize(too_long.size() + 1025, 0x55);
    auto refused = decode_fragment_body(too_long, 0, 0);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), WireError::Invalid);

    // Empty data is a valid encoding; the video channel refuses it.
    auto empty = decode_fragment_body(Bytes{0x00, 0x01, 0x00, 0, 0, 0, 0, 0x00, 0x00}, 0, 0);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->data.empty());
}

}  // namespace
}  // namespace kestrum::protocol
