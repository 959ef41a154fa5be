#pragma once

// The three encrypted session channels: control records over the relay stream in both
// directions, cursor records and video datagrams from the host over UDP.

#include <array>
#include <cstdint>
#include <expected>
#include <limits>
#include <vector>

#include "protocol/assemble.hpp"
#include "protocol/buf.hpp"
#include "protocol/crypto.hpp"
#include "protocol/identity.hpp"
#include "protocol/messages.hpp"

namespace kestrum::protocol {

enum class SessionError : std::uint8_t {
    Malformed = 0,
    BadPassword = 1,
    BadSignature = 2,
    HostKeyChanged = 3,
    Replay = 4,
    Crypto = 5,
};

enum class SessionRole : std::uint8_t { Viewer, Host };

// First byte of every session record.
inline constexpr std::uint8_t kVideoRecordKind = 1;
inline constexpr std::uint8_t kCursorRecordKind = 2;
inline constexpr std::uint8_t kControlRecordKind = 3;
// Parity datagrams of the forward error correction extension. Control records travel only on
// the relay stream, so the same first byte on a datagram cannot be mistaken for one.
inline constexpr std::uint8_t kParityRecordKind = 3;

inline constexpr std::size_t kVideoHeaderSize = 7;
inline constexpr std::size_t kSequencedHeaderSize = 9;
inline constexpr std::size_t kMinVideoRecord = kVideoHeaderSize + crypto::kAeadTagSize;
inline constexpr std::size_t kMinSequencedRecord = kSequencedHeaderSize + crypto::kAeadTagSize;
inline constexpr std::size_t kMaxControlRecord = 60000;
inline constexpr std::size_t kMaxVideoRecord = kMinVideoRecord + 9 + kMaxFragmentData;

// Sequence numbers never wrap; a sender stops at this value.
inline constexpr std::uint64_t kLastSequence = std::numeric_limits<std::uint64_t>::max();

// How many frame numbers behind the newest accepted frame a video datagram may still be.
inline constexpr std::uint32_t kVideoWindow = 8;
// Once a frame was accepted, datagrams more than this many frame numbers past the newest
// accepted frame are refused.
inline constexpr std::uint64_t kMaxFramesAhead = 1 << 16;

// Nonce direction bytes.
inline constexpr std::uint8_t kHostControlNonce = 0x01;
inline constexpr std::uint8_t kViewerControlNonce = 0x02;
inline constexpr std::uint8_t kCursorNonce = 0xC1;
inline constexpr std::uint8_t kVideoNonce = 0xB1;

crypto::AeadNonce sequenced_nonce(std::uint8_t direction, std::uint64_t sequence);
crypto::AeadNonce video_nonce(std::uint32_t frame_id, std::uint16_t index);

struct ChannelKeys {
    crypto::AeadKey control{};
    crypto::AeadKey video{};
    crypto::AeadKey cursor{};
};

// HKDF-SHA256 with the host ID (8 bytes big-endian) as salt and the handshake secret as input.
std::expected<ChannelKeys, SessionError> derive_channel_keys(std::uint64_t host_id,
                                                             ByteView shared_secret);

// Both directions of the control channel. Records must arrive exactly in order.
struct ControlChannel {
    crypto::AeadKey key{};
    std::uint64_t next_send = 0;
    std::uint64_t next_expected = 0;
    SessionRole role = SessionRole::Viewer;
};

struct CursorReceiver {
    crypto::AeadKey key{};
    std::uint64_t last_accepted = 0;
    bool has_last = false;
};

struct CursorSender {
    crypto::AeadKey key{};
    std::uint64_t next_send = 0;
};

// Accepts each (frame, fragment) pair once, within a window reaching kVideoWindow frame
// numbers behind the newest accepted frame. Only datagrams that authenticated and decoded are
// remembered, so forged datagrams cannot block genuine ones, and at most kVideoWindow + 1
// frames are remembered at any time.
class FragmentWindow {
  public:
    // Replay when the pair is stale, too far ahead or was accepted before.
    bool admits(std::uint32_t frame_id, std::uint16_t index) const;
    void accept(std::uint32_t frame_id, std::uint16_t index);

    std::uint32_t highest_accepted() const { return highest_; }
    std::size_t remembered_frames() const { return seen_.size(); }

  private:
    struct SeenFrame {
        std::uint32_t frame_id = 0;
        std::vector<std::uint64_t> indexes;  // one bit per fragment index
    };

    bool seen(std::uint32_t frame_id, std::uint16_t index) const;

    std::uint32_t highest_ = 0;
    bool any_accepted_ = false;
    std::vector<SeenFrame> seen_;
};

class VideoReceiver {
  public:
    VideoReceiver() = default;
    explicit VideoReceiver(const crypto::AeadKey& key) : key_(key) {}

    std::uint32_t highest_accepted() const { return window_.highest_accepted(); }
    std::size_t remembered_frames() const { return window_.remembered_frames(); }

  private:
    friend std::expected<VideoFragment, SessionError> open_video(VideoReceiver&, ByteView);

    crypto::AeadKey key_{};
    FragmentWindow window_;
};

// Parity datagrams (parity.hpp) follow the video window rules: each (frame, parity index)
// once, none staler than kVideoWindow frames behind the newest. They are opened with the video
// key.
class ParityReceiver {
  public:
    ParityReceiver() = default;
    explicit ParityReceiver(const crypto::AeadKey& video_key) : key_(video_key) {}

  private:
    friend std::expected<ParityFragment, SessionError> open_parity(ParityReceiver&, ByteView);

    crypto::AeadKey key_{};
    FragmentWindow window_;
};

struct VideoSender {
    crypto::AeadKey key{};
};

// The channel states of one connection, for either end. The viewer uses the receivers, the
// host the senders; `host_key` is the host's public key in both roles.
struct Session {
    SessionRole role = SessionRole::Viewer;
    PublicKey host_key{};
    ControlChannel control;
    CursorReceiver cursor;
    VideoReceiver video;
    ParityReceiver parity;
    CursorSender cursor_sender;
    VideoSender video_sender;
};

Session make_session(const ChannelKeys& keys, SessionRole role, const PublicKey& host_key);

// One relay data payload. Fails with Crypto once the send counter is exhausted, so a nonce is
// never used twice.
std::expected<Bytes, SessionError> seal_control(ControlChannel& channel,
                                                const ControlMessage& message);
std::expected<ControlMessage, SessionError> open_control(ControlChannel& channel, ByteView payload);

std::expected<Bytes, SessionError> seal_cursor(CursorSender& sender,
                                               const CursorPosition& position);
std::expected<CursorPosition, SessionError> open_cursor(CursorReceiver& receiver,
                                                        ByteView datagram);

// The fragment must be well formed (count at least 1, index below count, 1 to 1024 data
// bytes); otherwise Malformed.
std::expected<Bytes, SessionError> seal_video(const VideoSender& sender,
                                              const VideoFragment& fragment);
std::expected<VideoFragment, SessionError> open_video(VideoReceiver& receiver, ByteView datagram);

}  // namespace kestrum::protocol
