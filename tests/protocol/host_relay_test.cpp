/*
 * Pins the bytes of host relay messages and the way their decoders fail. The first two tests work
 * on bare bodies, a tag byte followed by fields, and compare them with hand-built bytes. The last
 * one works on length-prefixed frames and feeds them to a streaming decoder in pieces of several
 * sizes, so the outcome must not depend on where a read happens to end.
 */
#include "protocol/host_relay.hpp"

#include <gtest/gtest.h>

namespace kestrum::protocol {
namespace {

// A failed encode is recorded as a non-fatal failure and yields an empty buffer, so the caller
// never reads a missing value.
Bytes frame_of(const HostRelayMessage& message) {
    auto frame = encode_host_relay_frame(message);
    EXPECT_TRUE(frame);
    return frame.value_or(Bytes{});
}

TEST(HostRelay, ExtensionLayouts) {
    PairingToken token;
    for (std::size_t i = 0; i < token.size(); ++i) {
        token[i] = static_cast<std::uint8_t>(i);
    }
    ViewerSource v6{.v6 = true, .address = {0x20, 0x01, 0x0d, 0xb8}, .port = 0x1f90};
    v6.address[15] = 1;
    struct Case {
        const char* name;
        HostRelayMessage message;
        Bytes body;
    };
    // The order is tag, token, family byte, address, port, with the port's high byte first: 40000
    // is 0x9c40. IPv4 takes four address bytes, IPv6 sixteen.
    Bytes v4_body{14};
    v4_body.insert(v4_body.end(), token.begin(), token.end());
    v4_body.insert(v4_body.end(), {4, 192, 0, 2, 7, 0x9c, 0x40});
    Bytes v6_body{14};
    v6_body.insert(v6_body.end(), token.begin(), token.end());
    v6_body.insert(v6_body.end(),
                   {6, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x1f, 0x90});
    const Case cases[] = {
        {"HostHello version 1", HostHello{1}, {12, 1}},
        {"HostHello of this version", HostHello{}, {12, 2}},
        {"Keepalive", Keepalive{}, {13}},
        {"PairedFrom IPv4",
         PairedFrom{token, ViewerSource{.address = {192, 0, 2, 7}, .port = 40000}}, v4_body},
        {"PairedFrom IPv6", PairedFrom{token, v6}, v6_body},
        {"a relay message", PairEnd{}, {6}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encode_host_relay_body(c.message), c.body);
        EXPECT_EQ(decode_host_relay_body(c.body), c.message);
    }
}

TEST(HostRelay, MalformedExtensionsAreErrors) {
    struct Case {
        const char* name;
        Bytes body;
        WireError error;
    };
    Bytes paired{14};
    // The tag and a 16-byte token make 17 bytes, so the next byte appended is the family.
    paired.resize(17, 0);
    Bytes family_5 = paired;
    family_5.push_back(5);
    // Family 6 needs 18 more bytes, but only 6 follow. Those would be enough for an IPv4 address
    // and port, so the decoder must size the rest by the family.
    Bytes short_v6 = paired;
    short_v6.insert(short_v6.end(), {6, 1, 2, 3, 4, 0, 1});
    const Case cases[] = {
        {"HostHello without version", {12}, WireError::Truncated},
        {"HostHello version 0", {12, 0}, WireError::Invalid},
        {"Keepalive with a byte", {13, 0}, WireError::Invalid},
        {"PairedFrom family 5", family_5, WireError::UnknownTag},
        {"PairedFrom IPv6 cut short", short_v6, WireError::Truncated},
        {"tag 15", {15}, WireError::UnknownTag},
        {"a bad relay message", {1, 3}, WireError::UnknownTag},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode_host_relay_body(c.body), std::unexpected(c.error));
    }
    // What viewers decode is unchanged: the extension tags mean nothing to them.
    EXPECT_EQ(decode_relay_body(Bytes{12, 1}), std::unexpected(WireError::UnknownTag));
}

TEST(HostRelay, DecoderHandsOutMessagesBeforeABadFrame) {
    const Bytes data = frame_of(Data{Bytes(500, 7)});
    const Bytes keepalive = frame_of(Keepalive{});
    Bytes stream = data;
    stream.insert(stream.end(), keepalive.begin(), keepalive.end());
    const std::size_t good = stream.size();
    stream.insert(stream.end(), {0, 1, 0, 1, 11});  // a length of 65537

    // Feeding the whole stream makes one call return both the messages and the error; a chunk of 1
    // splits even the length prefix.
    for (std::size_t chunk : {stream.size(), std::size_t{1}, std::size_t{3}, std::size_t{256}}) {
        SCOPED_TRACE(chunk);
        HostRelayDecoder decoder;
        std::vector<HostRelayMessage> messages;
        std::optional<WireError> error;
        for (std::size_t at = 0; at < stream.size() && !error; at += chunk) {
            auto fed =
                decoder.feed(ByteView(stream).subspan(at, std::min(chunk, stream.size() - at)));
            messages.insert(messages.end(), fed.messages.begin(), fed.messages.end());
            error = fed.error;
            // A chunk ending within the good bytes has shown the decoder nothing of the bad
            // length, so an error here would be premature.
            if (at + chunk <= good) {
                EXPECT_FALSE(error);
            }
        }
        EXPECT_EQ(messages, (std::vector<HostRelayMessage>{Data{Bytes(500, 7)}, Keepalive{}}));
        EXPECT_EQ(error, WireError::Invalid);
        // The error is permanent: even a valid frame fed afterwards yields no message and the same
        // error.
        auto later = decoder.feed(keepalive);
        EXPECT_TRUE(later.messages.empty());
        EXPECT_EQ(later.error, WireError::Invalid);
    }
}

}  // namespace
}  // namespace kestrum::protocol
