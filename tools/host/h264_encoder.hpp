#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "picture.hpp"

class ISVCEncoder;

namespace kestrum::tools {

struct EncoderSettings {
    int width = 1280;
    int height = 720;
    int fps = 30;
    int bitrate = 4'000'000;  // bits per second
    int threads = 1;          // openh264's own threads; 0: the cores, at most 4
};

// One access unit in Annex B form (start codes included). Empty when the encoder skipped the
// picture.
struct EncodedFrame {
    std::vector<std::uint8_t> data;
    bool key = false;
};

// H.264 constrained baseline, slices() slices a picture, no frame reordering: every picture
// comes out as soon as it goes in. IDR pictures carry their SPS and PPS, so each decodes on its
// own.
class H264Encoder {
  public:
    static std::expected<H264Encoder, std::string> create(const EncoderSettings& settings);

    H264Encoder(H264Encoder&&) noexcept;
    H264Encoder& operator=(H264Encoder&&) noexcept;
    ~H264Encoder();

    // The next encoded picture is an IDR picture.
    void request_key_frame() { key_requested_ = true; }

    std::expected<EncodedFrame, std::string> encode(const Picture& picture, std::uint32_t stamp_ms);

    // The bitrate the pictures from the next one on are encoded for, in bits per second. The
    // stream goes on: no key frame, no new parameter sets.
    std::expected<void, std::string> set_bitrate(int bitrate);

    // Made anew for pictures of another size, at the bitrate it has now: the next picture is an
    // IDR picture with new parameter sets. A size the encoder cannot take leaves it as it was;
    // should openh264 refuse a size it takes, the encoder encodes nothing more.
    std::expected<void, std::string> resize(int width, int height);

    const EncoderSettings& settings() const { return settings_; }
    // Two a thread, or one with a single thread or a picture too low for more.
    int slices() const { return slices_; }

  private:
    struct Release {
        void operator()(ISVCEncoder* encoder) const;
    };

    H264Encoder(std::unique_ptr<ISVCEncoder, Release> encoder, const EncoderSettings& settings,
                int slices)
        : encoder_(std::move(encoder)), settings_(settings), slices_(slices) {}

    std::unique_ptr<ISVCEncoder, Release> encoder_;
    EncoderSettings settings_;
    int slices_ = 1;
    bool key_requested_ = false;
};

// Checks a picture size for the encoder: both even, 16 to 4096.
bool is_valid_picture_size(int width, int height);

}  // namespace kestrum::tools
