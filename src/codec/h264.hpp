#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "codec/sps.hpp"

namespace kestrum::codec {

// One decoded picture: 4 bytes a pixel in the order blue, green, red, alpha, rows top to
// bottom without gaps (width * height * 4 bytes).
struct DecodedFrame {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;
};

// A picture, no picture yet (the decoder needs more input), or the fixed text of the step
// that failed. The decoder stays usable after an error.
using DecodeResult = std::expected<std::optional<DecodedFrame>, std::string>;

// Turns H.264 access units (Annex B, with start codes, one whole frame each) into BGRA
// pictures. A decoder belongs to the thread that created it; calls never overlap.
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
