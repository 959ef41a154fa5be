/*
 * Tests the relay protocol from the bytes up: single message bodies, the length-prefixed stream,
 * UDP datagrams, and the viewer's state machine on top. Literal byte strings fix the wire format,
 * and round trips then cover each message kind. The stream tests build their input with the
 * encoder and feed it in different chunkings, expecting the same messages or one lasting error.
 * The exchange tests skip the bytes and hand over decoded messages, checking the outcome and the
 * state after each; start has to succeed before any message is accepted.
 */
#include "protocol/relay.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrum::protocol {
namespace {

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// A failed encoding marks the test as failed but still returns empty bytes, because a fatal ASSERT
// cannot be used in a function that returns a value.
Bytes frame_of(const RelayMessage& message) {
    auto frame = encode_relay_frame(message);
    EXPECT_TRUE(frame);
    return frame.value_or(Bytes{});
}

// Big-endian, as the stream's header is; 65537 becomes 00 01 00 01. Built by hand so that tests
// can write lengths the encoder would not produce.
Bytes length_prefix(std::uint32_t n) {
    return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
            static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

PairingToken sample_token() {
    PairingToken token;
    for (std::size_t i = 0; i < token.size(); ++i) {
        token[i] = static_cast<std::uint8_t>(0xA0 + i);
    }
    return token;
}

TEST(RelayCodec, KnownEncodings) {
    // The length counts the body with its tag but not its own four bytes: 2 here, for the tag and
    // the role.
    EXPECT_EQ(frame_of(Hello{Role::Viewer}), (Bytes{0x00, 0x00, 0x00, 0x02, 0x01, 0x02}));
    // 1234567890 is 0x499602D2, padded on the left to eight bytes; with the tag that makes a
    // length of 9.
    EXPECT_EQ(frame_of(Connect{1234567890}), (Bytes{0x00, 0x00, 0x00, 0x09, 0x07, 0x00, 0x00, 0x00,
                                                    0x00, 0x49, 0x96, 0x02, 0xD2}));
    EXPECT_EQ(encode_relay_body(Hello{Role::Host}), (Bytes{0x01, 0x01}));
    EXPECT_EQ(encode_relay_body(PairEnd{}), Bytes{0x06});
    EXPECT_EQ(encode_relay_body(Accepted{}), Bytes{0x08});
    EXPECT_EQ(encode_relay_body(Refused{RefuseReason::TooManyAttempts}), (Bytes{0x0A, 0x04}));
    EXPECT_EQ(encode_relay_body(Data{{0xAB, 0xCD}}), (Bytes{0x0B, 0x00, 0x02, 0xAB, 0xCD}));
    // Empty data still carries its two-byte length, so the body is three bytes and not just the
    // tag.
    EXPECT_EQ(encode_relay_body(Data{}), (Bytes{0x0B, 0x00, 0x00}));
    const PairingToken token = sample_token();
    EXPECT_EQ(encode_relay_body(Paired{token}),
              concat({{0x09}, Bytes(token.begin(), token.end())}));
}

TEST(RelayCodec, EveryKindRoundTrips) {
    // Left uninitialized here and filled by the loop. The three start at 0x00, 0x40 and 0x80, so
    // that fields swapped or read at a wrong offset do not compare equal.
    std::array<std::uint8_t, 32> challenge;
    PublicKey key;
    Signature signature;
    for (std::size_t i = 0; i < 64; ++i) {
        if (i < 32) {
            challenge[i] = static_cast<std::uint8_t>(i);
            key[i] = static_cast<std::uint8_t>(0x40 + i);
        }
        signature[i] = static_cast<std::uint8_t>(0x80 + i);
    }
    const RelayMessage messages[] = {
        Hello{Role::Host},
        Hello{Role::Viewer},
        HostChallenge{challenge},
        HostRegister{key, signature},
        HostRegistered{9999999999},
        HostResume{1000000000, key, signature},
        PairEnd{},
        Connect{4242424242},
        Accepted{},
        Paired{sample_token()},
        Refused{RefuseReason::NotRegistered},
        Refused{RefuseReason::Rejected},
        Data{Bytes(kMaxDataPayload, 0x5A)},
    };
    // One size per message above, in the same order, tag included: a registration is 1 + 32 + 64 =
    // 97, a resume adds eight id bytes for 105, and the largest data is 1 + 2 + 60000 = 60003.
    const std::size_t body_sizes[] = {2, 2, 33, 97, 9, 105, 1, 9, 1, 17, 2, 2, 60003};
    for (std::size_t i = 0; i < std::size(messages); ++i) {
        SCOPED_TRACE(i);
        auto body = encode_relay_body(messages[i]);
        ASSERT_TRUE(body);
        EXPECT_EQ(body->size(), body_sizes[i]);
        // The tag is the variant's index plus one, so the order of the alternatives in
        // RelayMessage is tied to the wire format. Inserting or moving one would renumber those
        // after it.
        EXPECT_EQ((*body)[0], messages[i].index() + 1);
        EXPECT_EQ(decode_relay_body(*body), messages[i]);
    }
}

TEST(RelayCodec, EncodingRefusesOutOfRangeValues) {
    // Host ids have exactly ten digits, 1000000000 to 9999999999. The cases sit just outside
    // either end, and the data is one byte over its limit.
    const RelayMessage cases[] = {
        Connect{999999999},
        Connect{10000000000},
        Connect{0},
        HostRegistered{999999999},
        HostResume{10000000000, {}, {}},
        Data{Bytes(kMaxDataPayload + 1, 0)},
    };
    for (const RelayMessage& message : cases) {
        SCOPED_TRACE(message.index());
        EXPECT_EQ(encode_relay_body(message), std::unexpected(WireError::Invalid));
        EXPECT_EQ(encode_relay_frame(message), std::unexpected(WireError::Invalid));
    }
}

TEST(RelayCodec, DecodeErrors) {
    // All 60001 bytes are supplied, so the expected Invalid can only come from the limit and not
    // from a body that ends early.
    Bytes data_too_long = {0x0B, 0xEA, 0x61};  // length 60001
    data_too_long.resize(3 + 60001, 0);
    Bytes data_short = {0x0B, 0x00, 0x05, 1, 2, 3, 4};
    struct Case {
        const char* name;
        Bytes body;
        WireError error;
    };
    // Truncated means the body ends inside a field. UnknownTag covers bad role and reason values
    // as well as bad message tags. Invalid is for bytes left over after the last field and for
    // numbers out of range: 0x3B9AC9FF is 999999999, one below the lowest id, and 0x02540BE400 is
    // 10000000000, one above the highest.
    const Case cases[] = {
        {"empty", {}, WireError::Truncated},
        {"tag 0", {0x00}, WireError::UnknownTag},
        {"tag 12", {0x0C}, WireError::UnknownTag},
        {"tag 255", {0xFF, 0x00}, WireError::UnknownTag},
        {"hello without role", {0x01}, WireError::Truncated},
        {"hello role 0", {0x01, 0x00}, WireError::UnknownTag},
        {"hello role 3", {0x01, 0x03}, WireError::UnknownTag},
        {"hello with extra byte", {0x01, 0x02, 0x00}, WireError::Invalid},
        {"accepted with extra byte", {0x08, 0x00}, WireError::Invalid},
        {"pair end with extra byte", {0x06, 0x06}, WireError::Invalid},
        {"refused reason 0", {0x0A, 0x00}, WireError::UnknownTag},
        {"refused reason 7", {0x0A, 0x07}, WireError::UnknownTag},
        {"refused without reason", {0x0A}, WireError::Truncated},
        {"connect nine digits", {0x07, 0, 0, 0, 0, 0x3B, 0x9A, 0xC9, 0xFF}, WireError::Invalid},
        {"connect eleven digits",
         {0x07, 0, 0, 0, 0x02, 0x54, 0x0B, 0xE4, 0x00},
         WireError::Invalid},
        {"connect short", {0x07, 0, 0, 0, 0, 0x49, 0x96, 0x02}, WireError::Truncated},
        {"connect with extra byte",
         {0x07, 0, 0, 0, 0, 0x49, 0x96, 0x02, 0xD2, 0x00},
         WireError::Invalid},
        {"registered nine digits", {0x04, 0, 0, 0, 0, 0x3B, 0x9A, 0xC9, 0xFF}, WireError::Invalid},
        {"resume short", concat({{0x05, 0, 0, 0, 0, 0x49, 0x96, 0x02, 0xD2}, Bytes(95, 0)}),
         WireError::Truncated},
        {"resume eleven digits",
         concat({{0x05, 0, 0, 0, 0x02, 0x54, 0x0B, 0xE4, 0x00}, Bytes(96, 0)}), WireError::Invalid},
        {"challenge short", concat({{0x02}, Bytes(31, 0)}), WireError::Truncated},
        {"register short", concat({{0x03}, Bytes(95, 0)}), WireError::Truncated},
        {"paired short", concat({{0x09}, Bytes(15, 0)}), WireError::Truncated},
        {"paired with extra byte", concat({{0x09}, Bytes(17, 0)}), WireError::Invalid},
        {"data without length", {0x0B, 0x00}, WireError::Truncated},
        {"data length over the limit", data_too_long, WireError::Invalid},
        {"data shorter than its length", data_short, WireError::Truncated},
        {"data with extra byte", {0x0B, 0x00, 0x01, 0xAA, 0xBB}, WireError::Invalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode_relay_body(c.body), std::unexpected(c.error));
    }
}

// Three frames of different kinds, back to back.
Bytes sample_stream() {
    return concat({frame_of(Accepted{}), frame_of(Data{{1, 2, 3, 4, 5, 6, 7}}),
                   frame_of(Paired{sample_token()})});
}

// Has to list the same messages in the same order as sample_stream, since the decoder tests
// compare one with the other.
const std::vector<RelayMessage> kSampleMessages = {Accepted{}, Data{{1, 2, 3, 4, 5, 6, 7}},
                                                   Paired{sample_token()}};

TEST(RelayDecoder, YieldsMessagesWhateverTheChunking) {
    const Bytes stream = sample_stream();

    // Every split into two and into three chunks.
    for (std::size_t first = 0; first <= stream.size(); ++first) {
        // The stream is 5 + 14 + 21 = 40 bytes, which gives 861 pairs of cuts. Both bounds are
        // inclusive, so empty chunks at the start, middle and end are covered too.
        for (std::size_t second = first; second <= stream.size(); ++second) {
            SCOPED_TRACE(std::to_string(first) + "/" + std::to_string(second));
            RelayDecoder decoder;
            std::vector<RelayMessage> got;
            for (auto [from, to] : {std::pair{std::size_t{0}, first}, std::pair{first, second},
                                    std::pair{second, stream.size()}}) {
                auto messages = decoder.feed(ByteView(stream).subspan(from, to - from));
                ASSERT_TRUE(messages);
                got.insert(got.end(), messages->begin(), messages->end());
            }
            EXPECT_EQ(got, kSampleMessages);
        }
    }
}

TEST(RelayDecoder, MessagesComeOutWhenTheirLastByteArrives) {
    const Bytes stream = sample_stream();
    // Accepted takes 4 + 1 bytes, the data frame 4 + 1 + 2 + 7 = 14, so the frames end after 5, 19
    // and 40 bytes.
    const std::size_t frame_ends[] = {5, 5 + 14, stream.size()};
    RelayDecoder decoder;
    std::size_t emitted = 0;
    for (std::size_t i = 0; i < stream.size(); ++i) {
        auto messages = decoder.feed(ByteView(stream).subspan(i, 1));
        ASSERT_TRUE(messages);
        // i + 1 is the number of bytes fed so far, which is what frame_ends holds.
        const bool frame_ends_here =
            std::find(std::begin(frame_ends), std::end(frame_ends), i + 1) != std::end(frame_ends);
        ASSERT_EQ(messages->size(), frame_ends_here ? 1u : 0u) << "at byte " << i;
        if (frame_ends_here) {
            EXPECT_EQ(messages->front(), kSampleMessages[emitted]);
            ++emitted;
        }
    }
    EXPECT_EQ(emitted, 3u);
}

TEST(RelayDecoder, ThreeFramesInOneChunkInOrder) {
    RelayDecoder decoder;
    EXPECT_EQ(decoder.feed(sample_stream()), kSampleMessages);
    // An empty feed is no error, and messages already handed out do not come again.
    EXPECT_EQ(decoder.feed({}), std::vector<RelayMessage>{});
}

TEST(RelayDecoder, TheLargestFrameAcrossChunks) {
    // 0xEA60 is 60000. With the header the frame is 60007 bytes, so it arrives as sixty full
    // chunks and a last one of seven.
    const Bytes body = concat({{0x0B, 0xEA, 0x60}, Bytes(60000, 0x33)});
    const Bytes frame = concat({length_prefix(body.size()), body});
    RelayDecoder decoder;
    std::vector<RelayMessage> got;
    for (std::size_t at = 0; at < frame.size(); at += 1000) {
        auto messages = decoder.feed(
            ByteView(frame).subspan(at, std::min<std::size_t>(1000, frame.size() - at)));
        ASSERT_TRUE(messages);
        got.insert(got.end(), messages->begin(), messages->end());
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], RelayMessage(Data{Bytes(60000, 0x33)}));
}

TEST(RelayDecoder, BadLengthFailsAsSoonAsTheHeaderIsIn) {
    // Zero leaves no room for a tag, and 65537 is one past the largest length. Adding the four
    // header bytes to 0xFFFFFFFF in 32 bits would wrap to 3, so a check made after such a sum
    // would let it through.
    for (std::uint32_t length : {0u, 65537u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(length);
        const Bytes header = length_prefix(length);
        RelayDecoder decoder;
        // Three bytes do not make a length yet, so nothing is judged; the fourth brings the error
        // without any body byte.
        EXPECT_EQ(decoder.feed(ByteView(header).first(3)), std::vector<RelayMessage>{});
        EXPECT_EQ(decoder.feed(ByteView(header).subspan(3)), std::unexpected(WireError::Invalid));
    }
    // The largest body length is accepted and waited for.
    RelayDecoder decoder;
    EXPECT_EQ(decoder.feed(length_prefix(65536)), std::vector<RelayMessage>{});
}

TEST(RelayDecoder, ABodyErrorEndsTheCallAndStaysFailed) {
    struct Case {
        const char* name;
        Bytes stream;
        WireError error;
    };
    // Where a good frame precedes the bad one in the same chunk, the call returns only the error
    // and the good message is not delivered. In the third case the body's own length is the
    // boundary: an id needs eight bytes but the body has one left, so the decoder fails at once
    // instead of waiting for more of the stream.
    const Case cases[] = {
        {"unknown tag after a good frame", concat({frame_of(Accepted{}), {0, 0, 0, 1, 0x0C}}),
         WireError::UnknownTag},
        {"extra byte in a body", concat({{0, 0, 0, 3, 0x01, 0x02, 0x00}, frame_of(Accepted{})}),
         WireError::Invalid},
        {"field past the body's end", {0, 0, 0, 2, 0x07, 0x00}, WireError::Truncated},
        {"bad length after a good frame", concat({frame_of(Accepted{}), {0, 0, 0, 0}}),
         WireError::Invalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RelayDecoder decoder;
        EXPECT_EQ(decoder.feed(c.stream), std::unexpected(c.error));
        // A valid frame afterwards still gets the first error, so reading on takes a new decoder.
        EXPECT_EQ(decoder.feed(frame_of(Accepted{})), std::unexpected(c.error));
    }
}

TEST(UdpDatagram, TokenThenPayloadWithinTheLimit) {
    const PairingToken token = sample_token();
    EXPECT_EQ(encode_udp_datagram(token, {}), Bytes(token.begin(), token.end()));

    // 16 token bytes and 1184 of payload make exactly 1200; one more payload byte is refused
    // below.
    auto largest = encode_udp_datagram(token, Bytes(1184, 0x77));
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->size(), 1200u);
    EXPECT_EQ(Bytes(largest->begin(), largest->begin() + 16), Bytes(token.begin(), token.end()));
    EXPECT_EQ(largest->back(), 0x77);

    EXPECT_EQ(encode_udp_datagram(token, Bytes(1185, 0)), std::unexpected(WireError::Invalid));
}

// The viewer's exchange with the relay.

using State = ViewerRelayExchange::State;

TEST(ViewerRelayExchange, StartSendsHelloThenConnect) {
    ViewerRelayExchange exchange;
    EXPECT_EQ(exchange.state(), State::Start);
    // Both frames come back as one buffer, so the viewer sends its connect without waiting for an
    // answer to the hello.
    EXPECT_EQ(exchange.start(1234567890),
              concat({{0, 0, 0, 2, 0x01, 0x02},
                      {0, 0, 0, 9, 0x07, 0x00, 0x00, 0x00, 0x00, 0x49, 0x96, 0x02, 0xD2}}));
    EXPECT_EQ(exchange.state(), State::WaitingForAnswer);
    // Starting works only from State::Start, so a second call is refused even with the same id.
    EXPECT_EQ(exchange.start(1234567890), std::unexpected(WireError::Invalid));
}

TEST(ViewerRelayExchange, StartRefusesAnInvalidHostId) {
    ViewerRelayExchange exchange;
    EXPECT_EQ(exchange.start(999999999), std::unexpected(WireError::Invalid));
    // The id is checked before the state moves, so a refused start does not leave the exchange
    // waiting for an answer.
    EXPECT_EQ(exchange.state(), State::Start);
}

TEST(ViewerRelayExchange, OutcomeSequences) {
    const PairingToken token = sample_token();
    struct Step {
        RelayMessage received;
        ExchangeOutcome outcome;
        State state_after;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // The accepted path is Accepted, then Paired, then any number of Data. Refused ends the
    // exchange from each of the three states after start, and a message out of turn is a violation
    // that ends it too. Once ended, even a Refused that was valid earlier counts as a violation.
    const Case cases[] = {
        {"pairing then data",
         {{Accepted{}, AwaitMore{}, State::WaitingForPairing},
          {Paired{token}, PairingDone{token}, State::Paired},
          {Data{{1, 2}}, DataArrived{{1, 2}}, State::Paired},
          {Data{}, DataArrived{}, State::Paired}}},
        {"refused at once",
         {{Refused{RefuseReason::Offline}, RefusedByRelay{RefuseReason::Offline}, State::Ended}}},
        {"refused while waiting for pairing",
         {{Accepted{}, AwaitMore{}, State::WaitingForPairing},
          {Refused{RefuseReason::Busy}, RefusedByRelay{RefuseReason::Busy}, State::Ended}}},
        {"refused after pairing",
         {{Accepted{}, AwaitMore{}, State::WaitingForPairing},
          {Paired{token}, PairingDone{token}, State::Paired},
          {Data{{9}}, DataArrived{{9}}, State::Paired},
          {Refused{RefuseReason::Rejected}, RefusedByRelay{RefuseReason::Rejected}, State::Ended}}},
        {"paired before accepted", {{Paired{token}, ProtocolViolation{}, State::Ended}}},
        {"data before accepted", {{Data{{1}}, ProtocolViolation{}, State::Ended}}},
        {"accepted twice",
         {{Accepted{}, AwaitMore{}, State::WaitingForPairing},
          {Accepted{}, ProtocolViolation{}, State::Ended}}},
        {"data before paired",
         {{Accepted{}, AwaitMore{}, State::WaitingForPairing},
          {Data{{1}}, ProtocolViolation{}, State::Ended}}},
        {"paired twice",
         {{Accepted{}, AwaitMore{}, State::WaitingForPairing},
          {Paired{token}, PairingDone{token}, State::Paired},
          {Paired{token}, ProtocolViolation{}, State::Ended}}},
        {"a host-side message", {{HostChallenge{}, ProtocolViolation{}, State::Ended}}},
        {"a viewer's own message echoed",
         {{Connect{1234567890}, ProtocolViolation{}, State::Ended}}},
        {"anything after the end",
         {{Refused{RefuseReason::Offline}, RefusedByRelay{RefuseReason::Offline}, State::Ended},
          {Accepted{}, ProtocolViolation{}, State::Ended},
          {Refused{RefuseReason::Busy}, ProtocolViolation{}, State::Ended}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own exchange, since most of them finish in Ended, which no later step
        // leaves.
        ViewerRelayExchange exchange;
        ASSERT_TRUE(exchange.start(1234567890));
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(exchange.on_message(c.steps[i].received), c.steps[i].outcome);
            EXPECT_EQ(exchange.state(), c.steps[i].state_after);
        }
    }
}

TEST(ViewerRelayExchange, KeepsTheTokenAndRefusesMessagesBeforeStart) {
    ViewerRelayExchange exchange;
    EXPECT_EQ(exchange.on_message(Accepted{}), ExchangeOutcome{ProtocolViolation{}});

    ViewerRelayExchange paired;
    ASSERT_TRUE(paired.start(1234567890));
    // There is no token until Paired arrives; afterwards it can be read from the exchange as well
    // as from the PairingDone outcome.
    EXPECT_FALSE(paired.token());
    paired.on_message(Accepted{});
    paired.on_message(Paired{sample_token()});
    EXPECT_EQ(paired.token(), sample_token());
}

}  // namespace
}  // namespace kestrum::protocol
