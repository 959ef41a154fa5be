#include "h264_encoder.hpp"

#include <wels/codec_api.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>
#include <thread>

namespace kestrum::tools {

namespace {

constexpr int kLeastBitrate = 10'000;

int encoder_threads(int wanted) {
    if (wanted > 0) {
        return wanted;
    }
    return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
}

SEncParamExt encoder_parameters(ISVCEncoder& encoder, const EncoderSettings& settings, int slices) {
    const int threads = encoder_threads(settings.threads);
    SEncParamExt params;
    std::memset(&params, 0, sizeof(params));
    encoder.GetDefaultParams(&params);

    // The camera mode encodes a 1280x720 picture in well under half the time of the screen
    // content mode, which keeps 1920x1080 at 30 pictures per second on one core.
    params.iUsageType = CAMERA_VIDEO_REAL_TIME;
    params.iPicWidth = settings.width;
    params.iPicHeight = settings.height;
    params.iTargetBitrate = settings.bitrate;
    params.iMaxBitrate = UNSPECIFIED_BIT_RATE;
    params.iRCMode = RC_BITRATE_MODE;
    params.fMaxFrameRate = static_cast<float>(settings.fps);
    params.iTemporalLayerNum = 1;
    params.iSpatialLayerNum = 1;
    params.iComplexityMode = LOW_COMPLEXITY;
    params.uiIntraPeriod = 0;  // IDR pictures only at the start and on request
    params.iNumRefFrame = 1;
    params.eSpsPpsIdStrategy = CONSTANT_ID;
    params.bPrefixNalAddingCtrl = false;
    params.bEnableSSEI = false;
    params.iEntropyCodingModeFlag = 0;  // CAVLC: baseline has no CABAC
    params.bEnableFrameSkip = false;
    params.bEnableLongTermReference = false;
    params.iMultipleThreadIdc = static_cast<unsigned short>(threads);
    params.bEnableDenoise = false;
    params.bEnableBackgroundDetection = false;
    params.bEnableAdaptiveQuant = false;
    params.bEnableSceneChangeDetect = false;
    params.bEnableFrameCroppingFlag = true;
    params.iLoopFilterDisableIdc = 1;

    SSpatialLayerConfig& layer = params.sSpatialLayers[0];
    layer.iVideoWidth = settings.width;
    layer.iVideoHeight = settings.height;
    layer.fFrameRate = static_cast<float>(settings.fps);
    layer.iSpatialBitrate = settings.bitrate;
    layer.iMaxSpatialBitrate = UNSPECIFIED_BIT_RATE;
    layer.uiProfileIdc = PRO_BASELINE;
    layer.uiLevelIdc = LEVEL_UNKNOWN;
    if (slices > 1) {
        layer.sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
        layer.sSliceArgument.uiSliceNum = static_cast<unsigned>(slices);
    } else {
        layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
        layer.sSliceArgument.uiSliceNum = 1;
    }
    return params;
}

}  // namespace

bool is_valid_picture_size(int width, int height) {
    auto fits = [](int side) { return side >= 16 && side <= 4096 && side % 2 == 0; };
    return fits(width) && fits(height);
}

void H264Encoder::Release::operator()(ISVCEncoder* encoder) const {
    encoder->Uninitialize();
    WelsDestroySVCEncoder(encoder);
}

H264Encoder::H264Encoder(H264Encoder&&) noexcept = default;
H264Encoder& H264Encoder::operator=(H264Encoder&&) noexcept = default;
H264Encoder::~H264Encoder() = default;

std::expected<H264Encoder, std::string> H264Encoder::create(const EncoderSettings& settings) {
    if (!is_valid_picture_size(settings.width, settings.height)) {
        return std::unexpected("unsupported picture size");
    }
    if (settings.fps < 1 || settings.fps > 120 || settings.bitrate < kLeastBitrate) {
        return std::unexpected("unsupported frame rate or bitrate");
    }
    // openh264 spreads a picture over its threads by slices. Two slices a thread keep every
    // thread busy when the motion sits in one band of the picture (a video playing, a window
    // dragged), which one slice a thread does not: the picture waits for its busiest slice.
    // openh264 refuses several slices in a picture only a few macroblock rows high; such a
    // picture is one slice, which its threads still share.
    const int threads = encoder_threads(settings.threads);
    std::string failure;
    for (const int slices : {threads > 1 ? 2 * threads : 1, 1}) {
        ISVCEncoder* raw = nullptr;
        if (WelsCreateSVCEncoder(&raw) != 0 || raw == nullptr) {
            return std::unexpected("openh264 encoder could not be created");
        }
        // Uninitialize on an encoder that never initialised is harmless.
        std::unique_ptr<ISVCEncoder, Release> encoder(raw);
        int trace_level = WELS_LOG_QUIET;
        encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace_level);
        SEncParamExt params = encoder_parameters(*encoder, settings, slices);
        if (encoder->InitializeExt(&params) == cmResultSuccess) {
            int format = videoFormatI420;
            encoder->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
            return H264Encoder(std::move(encoder), settings, slices);
        }
    }
    return std::unexpected("openh264 encoder rejected its settings");
}

std::expected<void, std::string> H264Encoder::set_bitrate(int bitrate) {
    if (bitrate == settings_.bitrate) {
        return {};
    }
    if (bitrate < kLeastBitrate) {
        return std::unexpected("a bitrate below " + std::to_string(kLeastBitrate) +
                               " bits per second");
    }
    if (!encoder_) {
        return std::unexpected("no encoder since a failed resize");
    }
    // The maximum stays unspecified, so the target alone rules the rate control; it takes the
    // new target with the next picture.
    SBitrateInfo target{.iLayer = SPATIAL_LAYER_ALL, .iBitrate = bitrate};
    if (encoder_->SetOption(ENCODER_OPTION_BITRATE, &target) != cmResultSuccess) {
        return std::unexpected("openh264 refused the bitrate " + std::to_string(bitrate));
    }
    settings_.bitrate = bitrate;
    return {};
}

std::expected<void, std::string> H264Encoder::resize(int width, int height) {
    if (width == settings_.width && height == settings_.height) {
        return {};
    }
    if (!is_valid_picture_size(width, height)) {
        return std::unexpected("unsupported picture size");
    }
    EncoderSettings settings = settings_;
    settings.width = width;
    settings.height = height;
    // The old encoder goes first: openh264's encoders share one pool of threads, which is
    // ended (its threads joined) with the last of them and started again with the new one.
    encoder_.reset();
    auto remade = create(settings);
    if (!remade) {
        return std::unexpected(std::move(remade.error()));
    }
    *this = std::move(*remade);
    return {};
}

std::expected<EncodedFrame, std::string> H264Encoder::encode(const Picture& picture,
                                                             std::uint32_t stamp_ms) {
    if (!encoder_) {
        return std::unexpected("no encoder since a failed resize");
    }
    if (picture.width != settings_.width || picture.height != settings_.height) {
        return std::unexpected("picture size differs from the encoder's");
    }
    if (key_requested_) {
        encoder_->ForceIntraFrame(true);
        key_requested_ = false;
    }

    SSourcePicture source;
    std::memset(&source, 0, sizeof(source));
    source.iColorFormat = videoFormatI420;
    source.iPicWidth = picture.width;
    source.iPicHeight = picture.height;
    source.iStride[0] = picture.width;
    source.iStride[1] = picture.width / 2;
    source.iStride[2] = picture.width / 2;
    // The encoder only reads the planes.
    source.pData[0] = const_cast<unsigned char*>(picture.y.data());
    source.pData[1] = const_cast<unsigned char*>(picture.u.data());
    source.pData[2] = const_cast<unsigned char*>(picture.v.data());
    source.uiTimeStamp = stamp_ms;

    SFrameBSInfo info;
    std::memset(&info, 0, sizeof(info));
    if (encoder_->EncodeFrame(&source, &info) != cmResultSuccess) {
        return std::unexpected("openh264 could not encode the picture");
    }

    EncodedFrame frame;
    if (info.eFrameType == videoFrameTypeSkip || info.eFrameType == videoFrameTypeInvalid) {
        return frame;
    }
    frame.key = info.eFrameType == videoFrameTypeIDR;
    frame.data.reserve(static_cast<std::size_t>(info.iFrameSizeInBytes));
    for (int layer = 0; layer < info.iLayerNum; ++layer) {
        const SLayerBSInfo& bits = info.sLayerInfo[layer];
        std::size_t size = 0;
        for (int nal = 0; nal < bits.iNalCount; ++nal) {
            size += static_cast<std::size_t>(bits.pNalLengthInByte[nal]);
        }
        frame.data.insert(frame.data.end(), bits.pBsBuf, bits.pBsBuf + size);
    }
    return frame;
}

}  // namespace kestrum::tools
