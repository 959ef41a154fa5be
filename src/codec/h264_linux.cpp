// H.264 decoding on Linux through libavcodec's software decoder, set up for latency: one
// thread, low-delay output, so an access unit's picture comes out of the call that fed it.

#include <climits>
#include <cstring>
#include <mutex>

#include "codec/h264.hpp"
#include "codec/picture.hpp"
#include "codec/picture_pool.hpp"
#include "codec/sps.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/pixfmt.h>
}

namespace kestrum::codec {
namespace {

struct ContextDeleter {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct PacketDeleter {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameDeleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};

using ContextPtr = std::unique_ptr<AVCodecContext, ContextDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

std::unexpected<std::string> fail(const char* text) {
    return std::unexpected(std::string(text));
}

std::size_t stride(const AVFrame& frame, int plane) {
    return static_cast<std::size_t>(frame.linesize[plane]);
}

// The decoder's picture as a DecodedFrame. Planar pictures (what the H.264 decoder gives) are
// lent: the frame keeps a reference to libavcodec's buffers, which are not written again while
// it is held, so the picture reaches the frame slot and the window without a copy. NV12 is
// copied into the packed layout.
std::expected<DecodedFrame, std::string> hand_out(FramePtr frame, PicturePool& pool) {
    const auto width = static_cast<std::uint32_t>(frame->width);
    const auto height = static_cast<std::uint32_t>(frame->height);
    const int planes = frame->format == AV_PIX_FMT_NV12 ? 2 : 3;
    for (int i = 0; i < planes; ++i) {
        if (frame->data[i] == nullptr || frame->linesize[i] < 0) {
            return fail("decoder output");
        }
    }
    switch (frame->format) {
        case AV_PIX_FMT_YUV420P:
        case AV_PIX_FMT_YUVJ420P: {
            const I420Planes lent{frame->data[0],    stride(*frame, 0), frame->data[1],
                                  stride(*frame, 1), frame->data[2],    stride(*frame, 2)};
            return DecodedFrame{.width = width,
                                .height = height,
                                .pixels = {},
                                .layout = PixelLayout::I420,
                                .planes = lent,
                                .lent = std::shared_ptr<const AVFrame>(std::move(frame))};
        }
        case AV_PIX_FMT_NV12: {
            auto pixels = pool.take(
                static_cast<std::size_t>(picture_bytes(PixelLayout::Nv12, width, height)));
            pack_nv12(
                Nv12Planes{frame->data[0], stride(*frame, 0), frame->data[1], stride(*frame, 1)},
                width, height, pixels.data());
            return DecodedFrame{.width = width,
                                .height = height,
                                .pixels = std::move(pixels),
                                .layout = PixelLayout::Nv12};
        }
        default:
            // 4:2:2, 4:4:4 and high bit depths: the host never sends them.
            return fail("decoder output");
    }
}

class LibavcodecDecoder final : public H264Decoder {
  public:
    LibavcodecDecoder(ContextPtr context, PacketPtr packet, FramePtr received, FramePtr newest)
        : context_(std::move(context)),
          packet_(std::move(packet)),
          received_(std::move(received)),
          newest_(std::move(newest)) {}

    DecodeResult decode(ByteView access_unit) override {
        if (auto sps = find_sps_size(access_unit)) {
            size_ = *sps;
        }
        // An empty packet would put the decoder into its end-of-stream drain for good.
        if (access_unit.empty()) {
            return std::optional<DecodedFrame>{};
        }
        if (access_unit.size() > static_cast<std::size_t>(INT_MAX) - AV_INPUT_BUFFER_PADDING_SIZE) {
            return fail("buffer");
        }
        // The parser reads a little past the end, so the bytes go into a padded buffer.
        if (av_new_packet(packet_.get(), static_cast<int>(access_unit.size())) < 0) {
            return fail("buffer");
        }
        std::memcpy(packet_->data, access_unit.data(), access_unit.size());
        const int sent = avcodec_send_packet(context_.get(), packet_.get());
        av_packet_unref(packet_.get());
        if (sent < 0) {
            return fail("decode input");
        }
        return drain();
    }

    PictureSize size() const override { return size_; }

    void recycle(std::vector<std::uint8_t> pixels) override { pool_.give_back(std::move(pixels)); }

  private:
    // Takes every picture the decoder has ready and keeps the newest.
    DecodeResult drain() {
        bool have_picture = false;
        for (;;) {
            // Each call clears its frame first, so a picture is moved aside once it is out.
            const int received = avcodec_receive_frame(context_.get(), received_.get());
            if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) {
                break;
            }
            if (received < 0) {
                return fail("process output");
            }
            av_frame_unref(newest_.get());
            av_frame_move_ref(newest_.get(), received_.get());
            have_picture = true;
        }
        if (!have_picture) {
            return std::optional<DecodedFrame>{};
        }
        const AVFrame& frame = *newest_;
        if (frame.width <= 0 || frame.height <= 0) {
            av_frame_unref(newest_.get());
            return std::optional<DecodedFrame>{};
        }
        size_ = PictureSize{static_cast<std::uint32_t>(frame.width),
                            static_cast<std::uint32_t>(frame.height)};
        FramePtr picture(av_frame_alloc());
        if (!picture) {
            av_frame_unref(newest_.get());
            return fail("buffer");
        }
        av_frame_move_ref(picture.get(), newest_.get());
        auto handed = hand_out(std::move(picture), pool_);
        if (!handed) {
            return std::unexpected(handed.error());
        }
        return std::move(*handed);
    }

    ContextPtr context_;
    PacketPtr packet_;
    FramePtr received_;
    FramePtr newest_;
    PictureSize size_;
    PicturePool pool_;
};

}  // namespace

std::expected<std::unique_ptr<H264Decoder>, std::string> H264Decoder::create() {
    // The viewer keeps no log; libavcodec would otherwise write damaged-stream notes to stderr.
    static std::once_flag quiet;
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (codec == nullptr) {
        return fail("no h264 decoder");
    }
    ContextPtr context(avcodec_alloc_context3(codec));
    if (!context) {
        return fail("decoder type");
    }
    context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    context->thread_count = 1;
    if (avcodec_open2(context.get(), codec, nullptr) < 0) {
        return fail("decoder input");
    }
    PacketPtr packet(av_packet_alloc());
    FramePtr received(av_frame_alloc());
    FramePtr newest(av_frame_alloc());
    if (!packet || !received || !newest) {
        return fail("buffer");
    }
    return std::make_unique<LibavcodecDecoder>(std::move(context), std::move(packet),
                                               std::move(received), std::move(newest));
}

}  // namespace kestrum::codec
