#pragma once

// Reassembly of encoded video frames from the fragments the host sends, one per datagram.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "protocol/buf.hpp"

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
class FrameAssembler {
  public:
    // Invalid for a fragment that is not well formed; the assembler is then unchanged.
    std::expected<AssemblyOutcome, WireError> push(VideoFragment fragment);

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
    };

    static AssembledFrame join(PartialFrame& partial);

    std::optional<PartialFrame> partial_;
};

}  // namespace kestrum::protocol
