/*
 * Wraps one libavcodec context so that tests can turn an encoded access unit into a picture size
 * and its luma. decode() copies the input into a padded buffer and copies the result out, so a
 * DecodedPicture stays valid after the next call. The context keeps reference pictures between
 * calls, so the units of a stream must go to one decoder in encoding order.
 */
#pragma once

// A small libavcodec H.264 decoder for checking what the host encodes.

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kestrum::tools::testing {

struct DecodedPicture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> luma;  // width * height, rows without gaps

    std::uint8_t at(int x, int y) const { return luma[static_cast<std::size_t>(y) * width + x]; }
};

class TestDecoder {
  public:
    TestDecoder() {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        context_ = avcodec_alloc_context3(codec);
        // Asks for pictures without reordering delay, since decode() expects one straight after
        // each packet.
        context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
        avcodec_open2(context_, codec, nullptr);
        packet_ = av_packet_alloc();
        frame_ = av_frame_alloc();
    }
    // The three pointers are owned and freed in the destructor, so a copy would free them twice.
    TestDecoder(const TestDecoder&) = delete;
    TestDecoder& operator=(const TestDecoder&) = delete;
    ~TestDecoder() {
        av_frame_free(&frame_);
        av_packet_free(&packet_);
        avcodec_free_context(&context_);
    }

    // Decodes one access unit; the picture it yields, if any. Errors yield nothing.
    std::optional<DecodedPicture> decode(std::span<const std::uint8_t> access_unit) {
        std::vector<std::uint8_t> padded(access_unit.begin(), access_unit.end());
        // libavcodec may read beyond the end of the data, so zeroed padding follows it. The packet
        // size leaves the padding out.
        padded.resize(access_unit.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        packet_->data = padded.data();
        packet_->size = static_cast<int>(access_unit.size());
        if (avcodec_send_packet(context_, packet_) < 0) {
            return std::nullopt;
        }
        if (avcodec_receive_frame(context_, frame_) < 0) {
            return std::nullopt;
        }
        DecodedPicture picture;
        picture.width = frame_->width;
        picture.height = frame_->height;
        picture.luma.resize(static_cast<std::size_t>(picture.width) * picture.height);
        for (int y = 0; y < picture.height; ++y) {
            // linesize can be larger than the width, so rows are copied one by one to drop the
            // gap.
            const auto* row =
                frame_->data[0] + static_cast<std::ptrdiff_t>(y) * frame_->linesize[0];
            std::copy(row, row + picture.width,
                      picture.luma.begin() + static_cast<std::ptrdiff_t>(y) * picture.width);
        }
        av_frame_unref(frame_);
        return picture;
    }

  private:
    AVCodecContext* context_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
};

}  // namespace kestrum::tools::testing
