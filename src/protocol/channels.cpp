/*
 * Derives the session's keys and uses them to seal and open control, cursor and video records.
 * Each record carries in clear the numbers its nonce is built from, so the receiver can rebuild
 * the nonce, and a changed number makes the opening fail. Receivers check size and kind first,
 * then the number against their replay state, then decrypt and decode, and only a record that
 * passes everything moves that state. Control demands the exact next number, cursor any newer one,
 * and video uses a window over frames and fragment indexes.
 */
#include "protocol/channels.hpp"

#include <algorithm>
#include <string_view>

namespace kestrum::protocol {

namespace {

// Both ends must use the same labels, and each label yields a different key from the one shared
// secret.
constexpr std::string_view kControlInfo = "kestrum-control-v1";
constexpr std::string_view kVideoInfo = "kestrum-video-v1";
constexpr std::string_view kCursorInfo = "kestrum-cursor-v1";

ByteView text_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::uint64_t read_be(ByteView bytes) {
    std::uint64_t value = 0;
    for (std::uint8_t byte : bytes) {
        value = (value << 8) | byte;
    }
    return value;
}

// Fills from the last byte backwards: 258 with width 4 becomes 0, 0, 1, 2. Bits above the width
// are dropped.
void put_be(std::uint8_t* out, std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) {
        out[width - 1 - i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

// Both ends hold the same control key, so the direction byte separates their nonces. What one role
// seals under its own constant, the other opens through peer_control_nonce.
std::uint8_t own_control_nonce(SessionRole role) {
    return role == SessionRole::Viewer ? kViewerControlNonce : kHostControlNonce;
}

std::uint8_t peer_control_nonce(SessionRole role) {
    return role == SessionRole::Viewer ? kHostControlNonce : kViewerControlNonce;
}

// kind · sequence number · ciphertext and tag
std::expected<Bytes, SessionError> seal_sequenced(std::uint8_t kind, const crypto::AeadKey& key,
                                                  std::uint8_t direction, std::uint64_t sequence,
                                                  ByteView plaintext) {
    auto sealed = crypto::aead_seal(key, sequenced_nonce(direction, sequence), plaintext);
    if (!sealed) {
        return std::unexpected(SessionError::Crypto);
    }
    // The kind is byte 0 and the sequence number bytes 1 to 8, where the open functions read them
    // back.
    Bytes record(kSequencedHeaderSize + sealed->size());
    record[0] = kind;
    put_be(record.data() + 1, sequence, 8);
    std::copy(sealed->begin(), sealed->end(), record.begin() + kSequencedHeaderSize);
    return record;
}

}  // namespace

// Byte 0 is the direction and bytes 4 to 11 the sequence number; bytes 1 to 3 stay zero.
crypto::AeadNonce sequenced_nonce(std::uint8_t direction, std::uint64_t sequence) {
    crypto::AeadNonce nonce{};
    nonce[0] = direction;
    put_be(nonce.data() + 4, sequence, 8);
    return nonce;
}

// Byte 0 is the kind of nonce, bytes 1 to 4 the frame and 5 to 6 the index, and the rest stay
// zero. Frame 258 with index 3 gives 0, 0, 1, 2, 0, 3 after the first byte.
crypto::AeadNonce video_nonce(std::uint32_t frame_id, std::uint16_t index) {
    crypto::AeadNonce nonce{};
    nonce[0] = kVideoNonce;
    put_be(nonce.data() + 1, frame_id, 4);
    put_be(nonce.data() + 5, index, 2);
    return nonce;
}

std::expected<ChannelKeys, SessionError> derive_channel_keys(std::uint64_t host_id,
                                                             ByteView shared_secret) {
    std::array<std::uint8_t, 8> salt;
    // The host number is the salt, so both ends must agree on it as well as on the secret to get
    // the same keys.
    put_be(salt.data(), host_id, 8);
    auto prk = crypto::hkdf_extract(salt, shared_secret);
    auto control = crypto::hkdf_expand_array<32>(prk, text_bytes(kControlInfo));
    auto video = crypto::hkdf_expand_array<32>(prk, text_bytes(kVideoInfo));
    auto cursor = crypto::hkdf_expand_array<32>(prk, text_bytes(kCursorInfo));
    // Wiped before the results are checked, so that the error return does not skip it.
    crypto::secure_zero(prk);
    if (!control || !video || !cursor) {
        return std::unexpected(SessionError::Crypto);
    }
    return ChannelKeys{*control, *video, *cursor};
}

// Senders and receivers are all given their keys whatever the role is. The role decides only the
// control channel's nonces, and both the video and the parity receiver use the video key.
Session make_session(const ChannelKeys& keys, SessionRole role, const PublicKey& host_key) {
    Session session;
    session.role = role;
    session.host_key = host_key;
    session.control.key = keys.control;
    session.control.role = role;
    session.cursor.key = keys.cursor;
    session.video = VideoReceiver(keys.video);
    session.parity = ParityReceiver(keys.video);
    session.cursor_sender.key = keys.cursor;
    session.video_sender.key = keys.video;
    return session;
}

std::expected<Bytes, SessionError> seal_control(ControlChannel& channel,
                                                const ControlMessage& message) {
    // Once the counter reaches kLastSequence each further call fails, so it never runs on to
    // repeat a number under the same key.
    if (channel.next_send == kLastSequence) {
        return std::unexpected(SessionError::Crypto);
    }
    auto plaintext = encode_control(message);
    if (!plaintext) {
        return std::unexpected(SessionError::Malformed);
    }
    // Checked before encrypting: the record is the plaintext plus a fixed overhead.
    if (kMinSequencedRecord + plaintext->size() > kMaxControlRecord) {
        return std::unexpected(SessionError::Malformed);
    }
    auto record = seal_sequenced(kControlRecordKind, channel.key, own_control_nonce(channel.role),
                                 channel.next_send, *plaintext);
    // Counting only sealed records leaves no gap after a failure, and the peer would refuse
    // everything after a gap.
    if (record) {
        ++channel.next_send;
    }
    return record;
}

std::expected<ControlMessage, SessionError> open_control(ControlChannel& channel,
                                                         ByteView payload) {
    if (payload.size() < kMinSequencedRecord || payload[0] != kControlRecordKind) {
        return std::unexpected(SessionError::Malformed);
    }
    // The number is read from the clear header and is not yet proven; it counts only once the
    // record opens with the nonce built from it.
    const std::uint64_t sequence = read_be(payload.subspan(1, 8));
    // A peer that stops at the last number never sends it; accepting it would leave the
    // expected number in place and let the same record open twice.
    if (sequence != channel.next_expected || channel.next_expected == kLastSequence) {
        return std::unexpected(SessionError::Replay);
    }
    auto plaintext =
        crypto::aead_open(channel.key, sequenced_nonce(peer_control_nonce(channel.role), sequence),
                          payload.subspan(kSequencedHeaderSize));
    if (!plaintext) {
        return std::unexpected(SessionError::Crypto);
    }
    auto message = decode_control(*plaintext);
    if (!message) {
        return std::unexpected(SessionError::Malformed);
    }
    // Reached only after opening and decoding, so a record that fails leaves the same number
    // expected.
    ++channel.next_expected;
    return std::move(*message);
}

std::expected<Bytes, SessionError> seal_cursor(CursorSender& sender,
                                               const CursorPosition& position) {
    if (sender.next_send == kLastSequence) {
        return std::unexpected(SessionError::Crypto);
    }
    auto record = seal_sequenced(kCursorRecordKind, sender.key, kCursorNonce, sender.next_send,
                                 encode_cursor_position(position));
    if (record) {
        ++sender.next_send;
    }
    return record;
}

std::expected<CursorPosition, SessionError> open_cursor(CursorReceiver& receiver,
                                                        ByteView datagram) {
    if (datagram.size() < kMinSequencedRecord || datagram[0] != kCursorRecordKind) {
        return std::unexpected(SessionError::Malformed);
    }
    const std::uint64_t sequence = read_be(datagram.subspan(1, 8));
    // Gaps are fine and late positions are not: after 7, number 9 is accepted and 8 is then
    // refused. has_last lets the very first record carry number 0.
    if (receiver.has_last && sequence <= receiver.last_accepted) {
        return std::unexpected(SessionError::Replay);
    }
    auto plaintext = crypto::aead_open(receiver.key, sequenced_nonce(kCursorNonce, sequence),
                                       datagram.subspan(kSequencedHeaderSize));
    if (!plaintext) {
        return std::unexpected(SessionError::Crypto);
    }
    auto position = decode_cursor_position(*plaintext);
    if (!position) {
        return std::unexpected(SessionError::Malformed);
    }
    // Moved only now, so a datagram that does not open cannot push the mark ahead and shut out
    // real ones.
    receiver.last_accepted = sequence;
    receiver.has_last = true;
    return *position;
}

// The sender keeps no counter, so the nonce rests on the frame number and index alone. The caller
// must not seal two different fragments with the same pair under one key.
std::expected<Bytes, SessionError> seal_video(const VideoSender& sender,
                                              const VideoFragment& fragment) {
    if (!fragment.well_formed()) {
        return std::unexpected(SessionError::Malformed);
    }
    auto body = encode_fragment_body(fragment);
    if (!body) {
        return std::unexpected(SessionError::Malformed);
    }
    auto sealed =
        crypto::aead_seal(sender.key, video_nonce(fragment.frame_id, fragment.index), *body);
    if (!sealed) {
        return std::unexpected(SessionError::Crypto);
    }
    Bytes record(kVideoHeaderSize + sealed->size());
    record[0] = kVideoRecordKind;
    // Both numbers go out in clear because the receiver needs them for the window and the nonce
    // before it can open the body.
    put_be(record.data() + 1, fragment.frame_id, 4);
    put_be(record.data() + 5, fragment.index, 2);
    std::copy(sealed->begin(), sealed->end(), record.begin() + kVideoHeaderSize);
    return record;
}

bool FragmentWindow::seen(std::uint32_t frame_id, std::uint16_t index) const {
    for (const SeenFrame& frame : seen_) {
        if (frame.frame_id == frame_id) {
            const std::size_t word = index / 64;
            // Index 70 is bit 6 of word 1. The words grow only as needed, so an index past their
            // end has not been seen.
            return word < frame.indexes.size() && (frame.indexes[word] >> (index % 64)) & 1;
        }
    }
    return false;
}

bool FragmentWindow::admits(std::uint32_t frame_id, std::uint16_t index) const {
    const std::uint64_t highest = highest_;
    // Adding in 64 bits avoids both a wrap at large frame numbers and a negative difference while
    // highest_ is still small.
    if (std::uint64_t{frame_id} + kVideoWindow < highest) {
        return false;
    }
    // The limit on jumps ahead needs a frame to measure from, so the first accepted frame may have
    // any number.
    if (any_accepted_ && frame_id > highest && frame_id - highest > kMaxFramesAhead) {
        return false;
    }
    return !seen(frame_id, index);
}

// Records a fragment that admits let through. Call it only after the fragment has opened and
// decoded, because a bad frame number here would move the window and shut out real frames.
void FragmentWindow::accept(std::uint32_t frame_id, std::uint16_t index) {
    if (!any_accepted_ || frame_id > highest_) {
        highest_ = frame_id;
        any_accepted_ = true;
        // Uses the same bound as admits, so it forgets only frames that would be refused anyway
        // and keeps the list short.
        std::erase_if(seen_, [&](const SeenFrame& frame) {
            return std::uint64_t{frame.frame_id} + kVideoWindow < highest_;
        });
    }
    auto frame = std::find_if(seen_.begin(), seen_.end(),
                              [&](const SeenFrame& f) { return f.frame_id == frame_id; });
    if (frame == seen_.end()) {
        frame = seen_.insert(seen_.end(), SeenFrame{frame_id, {}});
    }
    const std::size_t word = index / 64;
    if (frame->indexes.size() <= word) {
        frame->indexes.resize(word + 1);
    }
    // The 1 must be 64 bits wide, since the shift goes up to 63.
    frame->indexes[word] |= std::uint64_t{1} << (index % 64);
}

std::expected<VideoFragment, SessionError> open_video(VideoReceiver& receiver, ByteView datagram) {
    if (datagram.size() < kMinVideoRecord || datagram[0] != kVideoRecordKind) {
        return std::unexpected(SessionError::Malformed);
    }
    const auto frame_id = static_cast<std::uint32_t>(read_be(datagram.subspan(1, 4)));
    const auto index = static_cast<std::uint16_t>(read_be(datagram.subspan(5, 2)));

    // Checked before decryption, so repeated and outdated datagrams cost no cryptographic work.
    if (!receiver.window_.admits(frame_id, index)) {
        return std::unexpected(SessionError::Replay);
    }

    // Opened on the stack: the fragment's data is the only copy made. No well-formed fragment is
    // longer than the buffer.
    std::array<std::uint8_t, kMaxVideoRecord - kMinVideoRecord> plaintext;
    // The size check at the top keeps this subtraction from wrapping below zero.
    if (datagram.size() - kMinVideoRecord > plaintext.size()) {
        return std::unexpected(SessionError::Malformed);
    }
    auto size = crypto::aead_open_into(receiver.key_, video_nonce(frame_id, index),
                                       datagram.subspan(kVideoHeaderSize), plaintext);
    if (!size) {
        return std::unexpected(SessionError::Crypto);
    }
    // The body does not repeat the frame number and index; they come from the header, which the
    // nonce has tied to the sealed data.
    auto fragment = decode_fragment_body(ByteView(plaintext).first(*size), frame_id, index);
    if (!fragment) {
        return std::unexpected(SessionError::Malformed);
    }
    if (!fragment->well_formed()) {
        return std::unexpected(SessionError::Malformed);
    }
    // Last on purpose: a fragment refused at an earlier step is not marked as seen, so a good copy
    // can still be accepted.
    receiver.window_.accept(frame_id, index);
    return std::move(*fragment);
}

}  // namespace kestrum::protocol
