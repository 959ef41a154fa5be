// The viewer's side of the session channels: open_control, open_cursor and open_video on a
// session made from fixed keys. Records come either straight from the input or sealed here
// under the session's keys around plaintexts from the input, so that the sequence and replay
// rules and the plaintext decoders behind authentication are reached as well.
//
// Input: a series of operations, each an operation byte, a 16-bit length and that many bytes.
//   op % 6 == 0, 1, 2: the bytes are a control, cursor or video record as received.
//   op % 6 == 3: the bytes are a control plaintext, sealed at the expected sequence number
//                plus op / 16 (so most are in order and some skip ahead).
//   op % 6 == 4: a 16-bit sequence number, then a cursor plaintext.
//   op % 6 == 5: 16 bits of frame number, shifted left by op / 16 % 5 * 4 bits so that far
//                jumps and the top of the range occur, a fragment index, then a fragment body.

#include "fuzz.hpp"
#include "protocol/session.hpp"

namespace kestrum::fuzz {

using namespace kestrum::protocol;

namespace {

ChannelKeys fixed_keys() {
    ChannelKeys keys;
    keys.control.fill(0xc0);
    keys.video.fill(0xb0);
    keys.cursor.fill(0xa0);
    return keys;
}

Bytes sequenced_record(std::uint8_t kind, const crypto::AeadKey& key, std::uint8_t direction,
                       std::uint64_t sequence, ByteView plaintext) {
    Bytes record{kind};
    put_be(record, sequence, 8);
    auto sealed = crypto::aead_seal(key, sequenced_nonce(direction, sequence), plaintext);
    check(sealed.has_value(), "sealing works");
    record.insert(record.end(), sealed->begin(), sealed->end());
    return record;
}

Bytes video_record(const crypto::AeadKey& key, std::uint32_t frame_id, std::uint16_t index,
                   ByteView body) {
    Bytes record{kVideoRecordKind};
    put_be(record, frame_id, 4);
    put_be(record, index, 2);
    auto sealed = crypto::aead_seal(key, video_nonce(frame_id, index), body);
    check(sealed.has_value(), "sealing works");
    record.insert(record.end(), sealed->begin(), sealed->end());
    return record;
}

void open_control_record(Session& session, ByteView record) {
    const std::uint64_t expected = session.control.next_expected;
    auto message = open_control(session.control, record);
    if (!message) {
        check(session.control.next_expected == expected, "a refused record changes nothing");
        return;
    }
    check(session.control.next_expected == expected + 1, "an opened record advances by one");
    auto again = open_control(session.control, record);
    check(!again && again.error() == SessionError::Replay, "a control record opens once");
}

void open_cursor_record(Session& session, ByteView record) {
    const CursorReceiver before = session.cursor;
    auto position = open_cursor(session.cursor, record);
    if (!position) {
        check(session.cursor.has_last == before.has_last &&
                  session.cursor.last_accepted == before.last_accepted,
              "a refused cursor record changes nothing");
        return;
    }
    check(!before.has_last || session.cursor.last_accepted > before.last_accepted,
          "cursor sequence numbers only grow");
    auto again = open_cursor(session.cursor, record);
    check(!again && again.error() == SessionError::Replay, "a cursor record opens once");
}

void open_video_record(Session& session, ByteView record) {
    auto fragment = open_video(session.video, record);
    check(session.video.remembered_frames() <= kVideoWindow + 1, "video window stays bounded");
    if (!fragment) {
        return;
    }
    check(fragment->well_formed(), "an opened fragment is well formed");
    auto again = open_video(session.video, record);
    check(!again && again.error() == SessionError::Replay, "a video datagram opens once");
}

}  // namespace

std::vector<Input> seeds() {
    auto op = [](std::uint8_t code, ByteView bytes) {
        Input out{code};
        put_be(out, bytes.size(), 2);
        out.insert(out.end(), bytes.begin(), bytes.end());
        return out;
    };
    auto join = [](std::initializer_list<Input> parts) {
        Input out;
        for (const Input& part : parts) {
            out.insert(out.end(), part.begin(), part.end());
        }
        return out;
    };

    // Records sealed by a host session with the same keys.
    Session host = make_session(fixed_keys(), SessionRole::Host, PublicKey{});
    auto control1 = seal_control(host.control, Ping{42});
    auto control2 = seal_control(host.control, HostInfo{1280, 720, 0, 0, 30, 2});
    auto cursor = seal_cursor(host.cursor_sender, CursorPosition{10, 20, true});
    VideoFragment fragment;
    fragment.frame_id = 5;
    fragment.index = 0;
    fragment.count = 2;
    fragment.key = true;
    fragment.stamp = 1;
    fragment.data = Bytes(30, 0x67);
    auto video = seal_video(host.video_sender, fragment);

    auto bye = encode_control(Bye{});
    Input cursor_plain{0, 3};
    auto position = encode_cursor_position({-1, 5, false});
    cursor_plain.insert(cursor_plain.end(), position.begin(), position.end());
    Input video_plain{0, 9, 0, 1};
    auto body = encode_fragment_body(fragment);
    video_plain.insert(video_plain.end(), body->begin(), body->end());

    return {
        join({op(0, *control1), op(0, *control2), op(1, *cursor), op(2, *video)}),
        join({op(3, *bye), op(3, *bye), op(4, cursor_plain), op(5, video_plain)}),
        join({op(5, video_plain), op(2, *video), op(0, *control2), op(0, *control1)}),
    };
}

}  // namespace kestrum::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kestrum::protocol;
    using namespace kestrum::fuzz;
    const ChannelKeys keys = fixed_keys();
    Session session = make_session(keys, SessionRole::Viewer, PublicKey{});
    Source source(data, size);
    while (!source.empty()) {
        const std::uint8_t op = source.u8();
        const std::uint16_t length = source.u16();
        const ByteView payload = source.bytes(length);
        switch (op % 6) {
            case 0:
                open_control_record(session, payload);
                break;
            case 1:
                open_cursor_record(session, payload);
                break;
            case 2:
                open_video_record(session, payload);
                break;
            case 3:
                open_control_record(
                    session, sequenced_record(kControlRecordKind, keys.control, kHostControlNonce,
                                              session.control.next_expected + op / 16, payload));
                break;
            case 4: {
                Source fields(payload.data(), payload.size());
                const std::uint16_t sequence = fields.u16();
                open_cursor_record(session,
                                   sequenced_record(kCursorRecordKind, keys.cursor, kCursorNonce,
                                                    sequence, fields.rest()));
                break;
            }
            default: {
                Source fields(payload.data(), payload.size());
                const std::uint32_t frame_id = std::uint32_t{fields.u16()} << (op / 16 % 5 * 4);
                const std::uint16_t index = fields.u16();
                open_video_record(session,
                                  video_record(keys.video, frame_id, index, fields.rest()));
                break;
            }
        }
    }
    return 0;
}
