#pragma once

// Reassembly of encoded video frames from the fragments the host sends, one per datagram.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "protocol/buf.hpp"
#include "protocol/erasure.hpp"

namespace kestrum::protocol {

inline constexpr std::size_t kMaxFragmentData = 1024;
// frame_id, index, count, key, stamp and the data length.
inline constexpr std::size_t kVideoFragmentHeader = 15;

struct VideoFragment {
    std::uint32_t frame_id = 0;
    std::uint16_t index = 0;
    std::uint16_t count = 0;
    bool key = false;
    std::uint32_t stamp = 0;
    Bytes data;

    // count is not 0, index is below count, and data holds 1 to kMaxFragmentData bytes.
    bool well_formed() const;
    bool operator==(const VideoFragment&) const = default;
};

// Reads the fragment record's fields; the enclosing decoder calls finish. A record that is
// not well formed is Invalid.
std::expected<VideoFragment, WireError> read_video_fragment(Reader& reader);
// Writes the record; fails only when the data does not fit a 16-bit length.
std::expected<void, WireError> write_video_fragment(Writer& writer, const VideoFragment& fragment);

// One record standing alone: the record's bytes, and a decode that must use every byte.
std::expected<Bytes, WireError> encode_video_fragment(const VideoFragment& fragment);
std::expected<VideoFragment, WireError> decode_video_fragment(ByteView record);

// Forward error correction: one Reed–Solomon parity row (erasure.hpp) over a block of
// consecutive fragments of a frame. In its block a fragment is a shard of the block's shard
// size: the data length (2 bytes, big-endian), the data, then zero bytes.
inline constexpr std::size_t kMaxParitySpan = 200;
inline constexpr std::size_t kMaxShardSize = 2 + kMaxFragmentData;

struct ParityFragment {
    std::uint32_t frame_id = 0;
    std::uint16_t index = 0;  // the parity fragment's number within its frame
    std::uint16_t count = 0;  // the frame's fragment count
    std::uint16_t first = 0;  // the block: fragments first .. first + span - 1
    std::uint16_t span = 0;
    std::uint8_t row = 0;  // the parity row within the block
    bool key = false;
    std::uint32_t stamp = 0;
    Bytes shard;

    // The block lies inside the frame and fits the code, and the shard holds 3 to
    // kMaxShardSize bytes.
    bool well_formed() const;
    bool operator==(const ParityFragment&) const = default;
};

// A fragment's data as a shard of `shard_size` bytes (longer if the data needs it).
Bytes fragment_shard(ByteView data, std::size_t shard_size);
// The fragment data a shard holds; Invalid when its length field does not fit.
std::expected<Bytes, WireError> shard_data(ByteView shard);

struct AssembledFrame {
    Bytes data;  // the fragments' data in index order
    std::uint32_t frame_id = 0;
    std::uint32_t stamp = 0;
    bool key = false;
};

enum class AssemblyStatus : std::uint8_t { Pending, Dropped, Complete };

struct AssemblyOutcome {
    AssemblyStatus status = AssemblyStatus::Pending;
    std::optional<AssembledFrame> frame;  // only with Complete
};

// Collects the fragments of one frame at a time. Any fragment of another frame ends the frame
// in progress, and a frame whose last fragment arrives while earlier ones are missing is given
// up at once; both are reported as Dropped so that the caller can ask for a key frame.
//
// Once the host has sent parity, missing fragments are rebuilt from it: a frame is then only
// given up when a fragment or parity of another frame arrives and what was received cannot
// make it whole, since the frame's parity follows its last fragment.
class FrameAssembler {
  public:
    // Invalid for a fragment that is not well formed; the assembler is then unchanged.
    std::expected<AssemblyOutcome, WireError> push(VideoFragment fragment);
    // Invalid for parity that is not well formed. Parity of a frame already handed on or
    // given up is ignored (Pending).
    std::expected<AssemblyOutcome, WireError> push_parity(ParityFragment parity);

    // Whether parity of this frame can still change anything: not once parity has been seen and
    // the frame was handed on or given up (push_parity then ignores it), so a receiver need not
    // open it.
    bool wants_parity(std::uint32_t frame_id) const;

    // Fragments rebuilt from parity so far.
    std::uint64_t repaired_fragments() const { return repaired_; }

    // Whether a frame is being collected.
    bool collecting() const { return partial_.has_value(); }

  private:
    struct PartialFrame {
        std::vector<Bytes> slots;  // an empty entry is a missing fragment (data is never empty)
        std::size_t received = 0;
        std::uint32_t frame_id = 0;
        std::uint32_t stamp = 0;
        std::uint16_t count = 0;
        bool key = false;
        std::vector<ParityFragment> parity;
    };

    static AssembledFrame join(PartialFrame& partial);
    // The frame was handed on or given up and is not the one held.
    bool settled(std::uint32_t frame_id) const;
    // Starts a partial frame for `frame_id` unless one is held; whether a held frame of
    // another number was lost on the way.
    bool begin(std::uint32_t frame_id, std::uint16_t count, bool key, std::uint32_t stamp);
    // Rebuilds what the held parity allows.
    void repair();
    // The outcome once the held frame has taken a fragment or parity.
    AssemblyOutcome settle(bool lost, bool last_index);
    void finish_partial();

    std::optional<PartialFrame> partial_;
    // The newest frame handed on or given up, so that its late parity starts nothing.
    std::optional<std::uint32_t> finished_;
    // The newest frame handed on.
    std::optional<std::uint32_t> completed_;
    bool parity_seen_ = false;
    std::uint64_t repaired_ = 0;
};

}  // namespace kestrum::protocol
