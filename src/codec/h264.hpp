#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "codec/picture.hpp"
#include "codec/sps.hpp"

namespace kestrum::codec {

// One decoded picture: picture_bytes(layout, width, height) bytes of pixels, or (I420) planes
// in memory the decoder lends, kept alive by `lent` for as long as anyone holds the picture and
// never written again. Decoders hand out YUV as the stream carries it wherever they can, so
// that it is converted to BGRA only where and at the size it is shown.
struct DecodedFrame {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels{};
    PixelLayout layout = PixelLayout::Bgra;
    I420Planes planes{};
    std::shared_ptr<const void> lent{};

    PictureView view() const { return PictureView{pixels, width, height, layout, planes}; }
};

// A picture, no picture yet (the decoder needs more input), or the fixed text of the step
// that failed. The decoder stays usable after an error.
using DecodeResult = std::expected<std::optional<DecodedFrame>, std::string>;

// Turns H.264 access units (Annex B, with start codes, one whole frame each) into pictures. A
// decoder belongs to the thread that created it; calls never overlap.
class H264Decoder {
  public:
    virtual ~H264Decoder() = default;

    // Implemented by the platform backend (h264_win.cpp, h264_linux.cpp).
    static std::expected<std::unique_ptr<H264Decoder>, std::string> create();

    // Decodes one access unit and returns the picture it completes when the stream allows.
    virtual DecodeResult decode(ByteView access_unit) = 0;

    // Picture size as last learned (from an SPS or from the decoder's output); 0 x 0 until
    // known.
    virtual PictureSize size() const = 0;

    // Hands back the pixels of a picture that is no longer needed (the one the frame slot
    // replaced), so that a later picture is decoded into them.
    virtual void recycle(std::vector<std::uint8_t> pixels) {}
};

}  // namespace kestrum::codec
