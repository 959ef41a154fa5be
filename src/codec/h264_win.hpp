#pragma once

// The Media Foundation backend of H264Decoder. Exposed so that tests can drive the output
// negotiation and the drain against a transform of their own.

#include <mftransform.h>
#include <wrl/client.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "codec/h264.hpp"
#include "codec/picture_pool.hpp"
#include "codec/sps.hpp"

namespace kestrum::codec {

// Starts COM (multithreaded apartment, on the calling thread) and Media Foundation, once per
// process; later calls do nothing.
void start_media_foundation();

// The system's preferred H.264 decoder transform, or "no h264 decoder".
std::expected<Microsoft::WRL::ComPtr<IMFTransform>, std::string> find_h264_transform();

// Switches hardware acceleration off, asks for low latency, sets the H.264 input type and
// starts streaming. The output type is left for the first decode.
std::expected<void, std::string> configure_h264_transform(IMFTransform& transform);

// A fresh transform, prepared as configure_h264_transform prepares one.
using TransformMaker =
    std::function<std::expected<Microsoft::WRL::ComPtr<IMFTransform>, std::string>()>;

class MfH264Decoder final : public H264Decoder {
  public:
    // Takes a transform that configure_h264_transform has prepared. With `remake`, a stream
    // that changes its picture size (coded size or cropping) goes on in a fresh transform from
    // the IDR that brings the new size; without it the one transform sees the whole stream.
    explicit MfH264Decoder(Microsoft::WRL::ComPtr<IMFTransform> transform,
                           TransformMaker remake = {});

    DecodeResult decode(ByteView access_unit) override;
    // The size of the pictures: the frame less its cropping.
    PictureSize size() const override;
    void recycle(std::vector<std::uint8_t> pixels) override { pool_.give_back(std::move(pixels)); }

    std::int64_t next_sample_time() const { return next_sample_time_; }
    bool output_is_nv12() const { return output_is_nv12_; }
    bool output_configured() const { return output_configured_; }

  private:
    PictureArea shown_area() const;
    void read_output_geometry(IMFMediaType& type);
    std::expected<void, std::string> negotiate_output();
    DecodeResult drain();
    DecodeResult pull();
    std::expected<void, std::string> read_output();

    std::int64_t next_sample_time_ = 0;
    Microsoft::WRL::ComPtr<IMFTransform> transform_;
    TransformMaker remake_;
    std::optional<SpsGeometry> stream_geometry_;  // of the newest SPS
    // The frame the transform writes, from its output type or else the SPS.
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    std::optional<PictureArea> aperture_;  // the part to show, where the output type names it
    bool output_is_nv12_ = false;
    bool output_configured_ = false;
    std::vector<std::uint8_t> output_bytes_;
    PicturePool pool_;
};

}  // namespace kestrum::codec
