/*
 * Exercises the encrypted control, cursor and video channels between a viewer session and a host
 * session that share the same keys. Most tests seal on one side, open on the other, and then check
 * both the error and the counters that the attempt left behind. Records that the normal sealing
 * functions would not produce are built by hand with the real key and nonce, so they pass
 * decryption and reach the later checks. The channels differ in what they accept: control takes
 * records strictly in order, cursor takes only newer ones, and video allows reordering inside a
 * window.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/crypto.hpp"
#include "protocol/session.hpp"
#include "support/hex.hpp"

namespace kestrum::protocol {
namespace {

using testing::from_hex;

template <std::size_t N>
Bytes bytes_of(const std::array<std::uint8_t, N>& array) {
    return Bytes(array.begin(), array.end());
}

ChannelKeys test_keys() {
    ChannelKeys keys;
    keys.control.fill(0x11);
    keys.video.fill(0x22);
    keys.cursor.fill(0x33);
    return keys;
}

// The roles must differ: a control channel seals with the nonce of its own role and opens with
// that of the other.
struct SessionPair {
    Session viewer = make_session(test_keys(), SessionRole::Viewer, PublicKey{});
    Session host = make_session(test_keys(), SessionRole::Host, PublicKey{});
};

// Lays out kind (1 byte), sequence number (8), then the ciphertext with its 16-byte tag. The
// number goes into both the header and the nonce, so the record authenticates whatever its kind or
// plaintext, and a case can make just one of these wrong.
Bytes sequenced_record(std::uint8_t kind, const crypto::AeadKey& key, std::uint8_t direction,
                       std::uint64_t sequence, ByteView plaintext) {
    Bytes record = {kind};
    Writer writer(record);
    writer.write_u64(sequence);
    auto sealed = crypto::aead_seal(key, sequenced_nonce(direction, sequence), plaintext).value();
    record.insert(record.end(), sealed.begin(), sealed.end());
    return record;
}

// The header is kind (1 byte), frame number (4) and index (2). The last two also form the nonce,
// so the sealed body holds only the remaining fields of the fragment.
Bytes video_record(const crypto::AeadKey& key, std::uint32_t frame_id, std::uint16_t index,
                   ByteView body) {
    Bytes record = {kVideoRecordKind};
    Writer writer(record);
    writer.write_u32(frame_id);
    writer.write_u16(index);
    auto sealed = crypto::aead_seal(key, video_nonce(frame_id, index), body).value();
    record.insert(record.end(), sealed.begin(), sealed.end());
    return record;
}

VideoFragment fragment_of(std::uint32_t frame_id, std::uint16_t index = 0,
                          std::uint16_t count = 1) {
    return VideoFragment{.frame_id = frame_id,
                         .index = index,
                         .count = count,
                         .key = false,
                         .stamp = 77,
                         .data = Bytes(16, static_cast<std::uint8_t>(frame_id))};
}

TEST(ChannelKeys, MatchIndependentHkdfComputation) {
    Bytes secret(32);
    for (std::size_t i = 0; i < secret.size(); ++i) {
        secret[i] = static_cast<std::uint8_t>(i);
    }
    auto keys = derive_channel_keys(1234567890, secret);
    ASSERT_TRUE(keys.has_value());
    EXPECT_EQ(bytes_of(keys->control),
              from_hex("3daaa4062879745d0d19bb5e5b90acdc1a825262dbc8d5acfdbb29e09875114e"));
    EXPECT_EQ(bytes_of(keys->video),
              from_hex("7eb90241a184e331107552364ad1d4e49a203e1bcdd1097831a63dff1f21f789"));
    EXPECT_EQ(bytes_of(keys->cursor),
              from_hex("f74c9a017f1a2f2155aeb751d9325a658dc8bdac6b071f40aee0bc7c871c647a"));
}

// Nonces are 12 bytes. Sequenced ones hold a direction byte, three zero bytes and the 8-byte
// sequence number. Video ones hold 0xB1, the frame number, the index and five zero bytes. The
// differing first bytes keep equal numbers from yielding equal nonces.
TEST(Nonces, Layouts) {
    EXPECT_EQ(bytes_of(sequenced_nonce(kViewerControlNonce, 0)),
              from_hex("020000000000000000000000"));
    EXPECT_EQ(bytes_of(sequenced_nonce(kHostControlNonce, 0x0102030405060708)),
              from_hex("010000000102030405060708"));
    EXPECT_EQ(bytes_of(sequenced_nonce(kCursorNonce, 5)), from_hex("C10000000000000000000005"));
    EXPECT_EQ(bytes_of(video_nonce(0x01020304, 0x0506)), from_hex("B10102030405060000000000"));
}

TEST(ControlChannel, DirectionsUseTheirOwnNonces) {
    SessionPair pair;
    auto request = seal_control(pair.viewer.control, Request{});
    ASSERT_TRUE(request.has_value());
    // Kind, sequence number, a one-byte message and the tag: 26 bytes.
    ASSERT_EQ(request->size(), 1u + 8u + 1u + 16u);
    EXPECT_EQ(Bytes(request->begin(), request->begin() + 9), from_hex("030000000000000000"));
    auto plain = crypto::aead_open(test_keys().control, sequenced_nonce(0x02, 0),
                                   ByteView(*request).subspan(9));
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(*plain, Bytes{0x01});

    auto opened = open_control(pair.host.control, *request);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, ControlMessage{Request{}});

    auto accept = seal_control(pair.host.control, Accept{});
    ASSERT_TRUE(accept.has_value());
    auto host_plain = crypto::aead_open(test_keys().control, sequenced_nonce(0x01, 0),
                                        ByteView(*accept).subspan(9));
    ASSERT_TRUE(host_plain.has_value());
    EXPECT_EQ(*host_plain, Bytes{0x02});
    auto accepted = open_control(pair.viewer.control, *accept);
    ASSERT_TRUE(accepted.has_value());
    EXPECT_EQ(*accepted, ControlMessage{Accept{}});

    // A record does not open in its own direction: the nonce differs.
    ControlChannel other_viewer{test_keys().control, 0, 1, SessionRole::Viewer};
    auto second = seal_control(pair.viewer.control, Bye{});
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(open_control(other_viewer, *second).error(), SessionError::Crypto);
}

TEST(ControlChannel, RecordsOpenOnlyInOrder) {
    SessionPair pair;
    Bytes first = seal_control(pair.host.control, Ping{1}).value();
    Bytes second = seal_control(pair.host.control, Ping{2}).value();

    // Number 1 arrives while 0 is expected. The refusal does not skip ahead, so both records still
    // open afterwards in their proper order.
    EXPECT_EQ(open_control(pair.viewer.control, second).error(), SessionError::Replay);
    EXPECT_EQ(open_control(pair.viewer.control, first).value(), ControlMessage{Ping{1}});
    EXPECT_EQ(open_control(pair.viewer.control, first).error(), SessionError::Replay);
    EXPECT_EQ(open_control(pair.viewer.control, second).value(), ControlMessage{Ping{2}});
    EXPECT_EQ(pair.viewer.control.next_expected, 2u);
}

TEST(ControlChannel, DamagedRecordsFailWithoutMovingTheCounter) {
    SessionPair pair;
    const Bytes genuine = seal_control(pair.host.control, Pong{42}).value();
    const crypto::AeadKey key = test_keys().control;

    // Byte 0 is the kind, bytes 1 to 8 are the sequence number and the ciphertext starts at byte
    // 9. Setting byte 8 therefore turns number 0 into 1.
    Bytes wrong_kind = genuine;
    wrong_kind[0] = kCursorRecordKind;
    Bytes later_sequence = genuine;
    later_sequence[8] = 1;
    Bytes flipped_ciphertext = genuine;
    flipped_ciphertext[10] ^= 0x01;
    Bytes flipped_tag = genuine;
    flipped_tag.back() ^= 0x80;

    struct Case {
        std::string name;
        Bytes record;
        SessionError error;
    };
    // The errors show the order of the checks. A wrong number gives Replay and not Crypto, so it
    // is compared before decryption. The shortest possible record is 1 + 8 + 16 = 25 bytes, so 24
    // is Malformed. Even records with a valid tag must not move the counter when their message
    // does not parse, or the genuine number 0 would be refused at the end.
    const std::vector<Case> cases = {
        {"24 bytes", Bytes(genuine.begin(), genuine.begin() + 24), SessionError::Malformed},
        {"empty plaintext under a valid tag",
         sequenced_record(kControlRecordKind, key, kHostControlNonce, 0, {}),
         SessionError::Malformed},
        {"trailing byte after the message",
         sequenced_record(kControlRecordKind, key, kHostControlNonce, 0, Bytes{0x02, 0x00}),
         SessionError::Malformed},
        {"wrong kind", wrong_kind, SessionError::Malformed},
        {"changed sequence number", later_sequence, SessionError::Replay},
        {"changed ciphertext", flipped_ciphertext, SessionError::Crypto},
        {"changed tag", flipped_tag, SessionError::Crypto},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto opened = open_control(pair.viewer.control, c.record);
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error(), c.error);
        EXPECT_EQ(pair.viewer.control.next_expected, 0u);
    }
    EXPECT_EQ(open_control(pair.viewer.control, genuine).value(), ControlMessage{Pong{42}});
}

TEST(ControlChannel, RecordSizeLimit) {
    SessionPair pair;
    // A cursor shape encodes to 19 bytes plus its pixels; the pixel count only has to match.
    auto shape_encoding_to = [](std::size_t encoded_size, std::uint32_t width) {
        const std::size_t pixels = encoded_size - 19;
        return CursorShape{width, static_cast<std::uint32_t>(pixels / 4 / width), 0, 0,
                           Bytes(pixels, 0)};
    };
    // 59975 encoded bytes and 25 of overhead make exactly 60000. The pixels take 59956 bytes,
    // which is 13 * 1153 * 4, so the shape itself is valid.
    auto at_limit = seal_control(pair.viewer.control, shape_encoding_to(59975, 13));
    ASSERT_TRUE(at_limit.has_value());
    EXPECT_EQ(at_limit->size(), 60000u);

    // Pixels come four bytes at a time, so 59979 is the next possible size. Its shape, 10 by 1499,
    // is consistent, which leaves the size as the only reason to refuse.
    auto over_limit = seal_control(pair.viewer.control, shape_encoding_to(59979, 10));
    ASSERT_FALSE(over_limit.has_value());
    EXPECT_EQ(over_limit.error(), SessionError::Malformed);

    // A 2 by 2 shape needs 16 pixel bytes and has 3, so encoding fails before there is anything to
    // seal.
    auto unencodable = seal_control(pair.viewer.control, CursorShape{2, 2, 0, 0, Bytes(3, 0)});
    ASSERT_FALSE(unencodable.has_value());
    EXPECT_EQ(unencodable.error(), SessionError::Malformed);

    // The failed seals used up no sequence number.
    Bytes next = seal_control(pair.viewer.control, Bye{}).value();
    EXPECT_EQ(Bytes(next.begin() + 1, next.begin() + 9), from_hex("0000000000000001"));
}

TEST(ControlChannel, ExhaustedCountersRefuseInsteadOfReusingANonce) {
    SessionPair pair;
    // Both ends start one below the final value, so one more record passes and then the counters
    // sit at their end.
    pair.viewer.control.next_send = kLastSequence - 1;
    pair.host.control.next_expected = kLastSequence - 1;

    Bytes last = seal_control(pair.viewer.control, Ping{7}).value();
    EXPECT_EQ(Bytes(last.begin() + 1, last.begin() + 9), from_hex("FFFFFFFFFFFFFFFE"));
    EXPECT_EQ(open_control(pair.host.control, last).value(), ControlMessage{Ping{7}});

    // Trying twice shows that a refusal leaves the counter at its end. If it wrapped to 0, the
    // second attempt would seal under a nonce that had been used before.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto refused = seal_control(pair.viewer.control, Ping{8});
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), SessionError::Crypto);
        EXPECT_EQ(pair.viewer.control.next_send, kLastSequence);
    }

    // A record numbered 2^64 - 1 is never accepted, or it could be accepted twice.
    Bytes at_end = sequenced_record(kControlRecordKind, test_keys().control, kViewerControlNonce,
                                    kLastSequence, Bytes{0x05});
    EXPECT_EQ(open_control(pair.host.control, at_end).error(), SessionError::Replay);
}

TEST(CursorChannel, AcceptsOnlyNewerSequenceNumbers) {
    SessionPair pair;
    // Setting `next_send` by hand gives each record a chosen number without sealing all those
    // before it.
    auto record_numbered = [&](std::uint64_t sequence, std::int32_t x) {
        pair.host.cursor_sender.next_send = sequence;
        return seal_cursor(pair.host.cursor_sender, {x, -x, true}).value();
    };
    const Bytes five = record_numbered(5, 50);
    const Bytes three = record_numbered(3, 30);
    const Bytes nine = record_numbered(9, 90);
    EXPECT_EQ(five.size(), 34u);

    // Number 5 opens first and 9 follows it directly, so gaps are fine here, unlike on the control
    // channel. Number 3 is refused although it was never opened, because only the highest accepted
    // number counts.
    EXPECT_EQ(open_cursor(pair.viewer.cursor, five).value(), (CursorPosition{50, -50, true}));
    EXPECT_EQ(open_cursor(pair.viewer.cursor, three).error(), SessionError::Replay);
    EXPECT_EQ(open_cursor(pair.viewer.cursor, five).error(), SessionError::Replay);
    EXPECT_EQ(open_cursor(pair.viewer.cursor, nine).value(), (CursorPosition{90, -90, true}));
    EXPECT_EQ(pair.viewer.cursor.last_accepted, 9u);
}

TEST(CursorChannel, RefusesDamagedRecords) {
    SessionPair pair;
    const crypto::AeadKey key = test_keys().cursor;
    Bytes genuine = seal_cursor(pair.host.cursor_sender, {1, 2, true}).value();
    Bytes flipped = genuine;
    flipped[12] ^= 0x04;

    struct Case {
        std::string name;
        Bytes record;
        SessionError error;
    };
    // The hand-built records use the cursor key and nonce, so their tags are valid and only the
    // kind or the plaintext size is wrong. A position takes 9 bytes; 10 are refused.
    const std::vector<Case> cases = {
        {"24 bytes", Bytes(genuine.begin(), genuine.begin() + 24), SessionError::Malformed},
        {"control kind", sequenced_record(kControlRecordKind, key, kCursorNonce, 0, Bytes(9, 0)),
         SessionError::Malformed},
        {"ten-byte position",
         sequenced_record(kCursorRecordKind, key, kCursorNonce, 0, Bytes(10, 0)),
         SessionError::Malformed},
        {"changed ciphertext", flipped, SessionError::Crypto},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto opened = open_cursor(pair.viewer.cursor, c.record);
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error(), c.error);
        // `has_last` tells "nothing accepted yet" apart from "number 0 accepted". If a refused
        // record set it, the genuine record numbered 0 would fail below.
        EXPECT_FALSE(pair.viewer.cursor.has_last);
    }
    EXPECT_TRUE(open_cursor(pair.viewer.cursor, genuine).has_value());

    pair.host.cursor_sender.next_send = kLastSequence;
    EXPECT_EQ(seal_cursor(pair.host.cursor_sender, {}).error(), SessionError::Crypto);
}

// GoogleTest builds a new fixture for each test, so no test inherits a window from another.
class VideoChannel : public ::testing::Test {
  protected:
    Bytes seal(std::uint32_t frame_id, std::uint16_t index = 0, std::uint16_t count = 1) {
        return seal_video(pair.host.video_sender, fragment_of(frame_id, index, count)).value();
    }
    std::expected<VideoFragment, SessionError> open(const Bytes& datagram) {
        return open_video(pair.viewer.video, datagram);
    }
    void accept(std::uint32_t frame_id, std::uint16_t index = 0) {
        // A count of `index + 1` is the smallest that makes the index valid.
        auto opened = open(seal(frame_id, index, index + 1));
        ASSERT_TRUE(opened.has_value()) << "frame " << frame_id << " index " << index;
    }
    SessionError refusal(const Bytes& datagram) {
        auto opened = open(datagram);
        // 0xFF marks a datagram that opened after all, so the comparison fails instead of reading
        // an error that is not there.
        return opened ? static_cast<SessionError>(0xFF) : opened.error();
    }

    SessionPair pair;
};

TEST_F(VideoChannel, RoundTripsAFragment) {
    VideoFragment sent{.frame_id = 0x01020304,
                       .index = 2,
                       .count = 3,
                       .key = true,
                       .stamp = 0xCAFE,
                       .data = Bytes(1024, 0x5A)};
    Bytes datagram = seal_video(pair.host.video_sender, sent).value();
    // 7 header bytes, 9 for count, key, stamp and data length, 1024 of data and a 16-byte tag make
    // 1056.
    EXPECT_EQ(datagram.size(), 1056u);
    EXPECT_EQ(Bytes(datagram.begin(), datagram.begin() + 7), from_hex("01010203040002"));
    EXPECT_EQ(open(datagram).value(), sent);
}

TEST_F(VideoChannel, WindowReachesEightFramesBack) {
    accept(8);
    accept(0);  // nothing is stale while the newest frame is 8 or less
    // The newest frame is now 20, so the oldest one allowed is 20 - 8 = 12. Accepting 12
    // afterwards must not pull the highest number back down.
    accept(20);
    EXPECT_EQ(refusal(seal(11)), SessionError::Replay);
    accept(12);
    EXPECT_EQ(pair.viewer.video.highest_accepted(), 20u);
}

TEST_F(VideoChannel, WindowDoesNotWrapNearTheTopOfTheFrameNumbers) {
    accept(0xFFFFFFF0);
    accept(0xFFFFFFFF);
    // 0xFFFFFFF7 is exactly 8 behind the newest frame and 0xFFFFFFF6 is 9 behind. Frames 0 and 7
    // would count as 1 and 8 ahead in wrapping 32-bit arithmetic, yet they have to be treated as
    // old.
    accept(0xFFFFFFF7);
    EXPECT_EQ(refusal(seal(0xFFFFFFF6)), SessionError::Replay);
    EXPECT_EQ(refusal(seal(0)), SessionError::Replay);
    EXPECT_EQ(refusal(seal(7)), SessionError::Replay);
}

TEST_F(VideoChannel, GenuineRepeatIsRefused) {
    Bytes datagram = seal(3, 1, 2);
    ASSERT_TRUE(open(datagram).has_value());
    EXPECT_EQ(refusal(datagram), SessionError::Replay);
    // Another fragment of the same frame is still welcome.
    EXPECT_TRUE(open(seal(3, 0, 2)).has_value());
}

TEST_F(VideoChannel, ForgedDatagramsDoNotBlockGenuineOnes) {
    accept(20);
    std::vector<Bytes> genuine;
    for (std::uint32_t frame = 21; frame <= 24; ++frame) {
        for (std::uint16_t index = 0; index < 3; ++index) {
            genuine.push_back(seal(frame, index, 3));
            // The forgery keeps the genuine header and replaces only the sealed part. The second
            // refusal is still Crypto and not Replay, so a pair of frame and index is remembered
            // only after its tag verifies. Recording it earlier would let the forgery shut out the
            // genuine datagram.
            Bytes forged = genuine.back();
            for (std::size_t i = kVideoHeaderSize; i < forged.size(); ++i) {
                forged[i] = static_cast<std::uint8_t>(i * 31);
            }
            EXPECT_EQ(refusal(forged), SessionError::Crypto);
            EXPECT_EQ(refusal(forged), SessionError::Crypto);
        }
    }
    for (const Bytes& datagram : genuine) {
        EXPECT_TRUE(open(datagram).has_value());
    }
    EXPECT_EQ(pair.viewer.video.highest_accepted(), 24u);
}

TEST_F(VideoChannel, RefusesFramesImplausiblyFarAhead) {
    // Before anything is accepted a sender may start anywhere.
    accept(100000);
    // These datagrams carry valid tags and are refused for their distance alone. The limit is
    // inclusive: exactly `kMaxFramesAhead` is accepted below.
    EXPECT_EQ(refusal(seal(100000 + kMaxFramesAhead + 1)), SessionError::Replay);
    EXPECT_EQ(refusal(seal(0xFFFFFFFF)), SessionError::Replay);
    EXPECT_EQ(pair.viewer.video.highest_accepted(), 100000u);
    accept(100000 + kMaxFramesAhead);
}

TEST_F(VideoChannel, RemembersOnlyTheWindow) {
    for (std::uint32_t frame = 0; frame < 200; ++frame) {
        // The indexes lie on both sides of 64 and far beyond it, and the count of 1001 keeps 1000
        // valid.
        for (std::uint16_t index : {0, 1, 63, 64, 1000}) {
            ASSERT_TRUE(open(seal(frame, index, 1001)).has_value());
        }
        EXPECT_LE(pair.viewer.video.remembered_frames(), kVideoWindow + 1);
    }
    EXPECT_EQ(pair.viewer.video.remembered_frames(), kVideoWindow + 1);
    // Inside the window the pairs are still known.
    EXPECT_EQ(refusal(seal(191, 64, 1001)), SessionError::Replay);
    EXPECT_TRUE(open(seal(191, 2, 1001)).has_value());
}

TEST_F(VideoChannel, RefusesMalformedDatagrams) {
    const crypto::AeadKey key = test_keys().video;
    // Writes the sealed part of a fragment without checking it, because `seal_video` refuses to
    // produce the malformed ones needed here.
    auto body = [](std::uint16_t count, std::uint16_t data_size) {
        Bytes out;
        Writer writer(out);
        writer.write_u16(count);
        writer.write_u8(0);
        writer.write_u32(0);
        (void)writer.write_bytes16(Bytes(data_size, 1));
        return out;
    };
    Bytes genuine = seal(5, 0, 2);
    // Bytes 4 and 6 are the low bytes of the frame number and the index. Index 1 is still below
    // the count of 2, so only the nonce rebuilt from the header is wrong and the tag fails.
    Bytes changed_frame = genuine;
    changed_frame[4] = 6;
    Bytes changed_index = genuine;
    changed_index[6] = 1;

    struct Case {
        std::string name;
        Bytes datagram;
        SessionError error;
    };
    // A header and a tag need 7 + 16 = 23 bytes, so 22 is too short. The case with count 0 uses
    // frame 5, index 0, the same pair as `genuine`, which still opens at the end: a body that
    // authenticates but is malformed must not be remembered.
    const std::vector<Case> cases = {
        {"22 bytes", Bytes(genuine.begin(), genuine.begin() + 22), SessionError::Malformed},
        {"cursor kind",
         [&] {
             Bytes d = video_record(key, 5, 1, body(2, 4));
             d[0] = 2;
             return d;
         }(),
         SessionError::Malformed},
        {"count 0", video_record(key, 5, 0, body(0, 4)), SessionError::Malformed},
        {"index equal to count", video_record(key, 5, 2, body(2, 4)), SessionError::Malformed},
        {"empty data", video_record(key, 5, 1, body(2, 0)), SessionError::Malformed},
        {"trailing byte",
         [&] {
             Bytes b = body(2, 4);
             b.push_back(0);
             return video_record(key, 5, 1, b);
         }(),
         SessionError::Malformed},
        {"changed frame number", changed_frame, SessionError::Crypto},
        {"changed index", changed_index, SessionError::Crypto},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refusal(c.datagram), c.error);
    }
    EXPECT_TRUE(open(genuine).has_value());
}

TEST_F(VideoChannel, SealRefusesFragmentsThatAreNotWellFormed) {
    // In order: count 0, index equal to count, no data, and data one byte over 1024.
    const std::vector<VideoFragment> bad = {
        {.frame_id = 1, .index = 0, .count = 0, .data = {1}},
        {.frame_id = 1, .index = 1, .count = 1, .data = {1}},
        {.frame_id = 1, .index = 0, .count = 1, .data = {}},
        {.frame_id = 1, .index = 0, .count = 1, .data = Bytes(1025, 1)},
    };
    for (const auto& fragment : bad) {
        EXPECT_EQ(seal_video(pair.host.video_sender, fragment).error(), SessionError::Malformed);
    }
}

}  // namespace
}  // namespace kestrum::protocol
