#include "codec/h264_win.hpp"

#include <codecapi.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <objbase.h>

#include <cstring>
#include <utility>
#include <vector>

#include "codec/color.hpp"
#include "codec/sps.hpp"

namespace kestrum::codec {

using Microsoft::WRL::ComPtr;

namespace {

// Every access unit counts as 1/30 s, whatever the real frame timing.
constexpr std::int64_t kSampleDuration = 333333;
constexpr int kDrainAttempts = 6;
constexpr int kOutputPasses = 8;
constexpr DWORD kOutputTypesTried = 16;
constexpr DWORD kDefaultOutputSize = 0x200000;
constexpr DWORD kDefaultOutputAlignment = 16;
constexpr ULONG kMediaFoundationVersion = 0x00020070;

// Takes over a reference that a call handed out. (This WRL's ComPtr::Attach adds a reference of
// its own, which would leak this one.)
template <typename T>
ComPtr<T> adopt(T* handed_out) {
    // GetAddressOf exposes the raw slot without touching reference counts. The owner is still
    // empty here, so nothing is overwritten, and a null argument simply gives an empty pointer.
    ComPtr<T> owner;
    *owner.GetAddressOf() = handed_out;
    return owner;
}

// The text is more than a message: drain() compares it with "stream change" and "process output"
// to decide whether to retry, so rewording those two changes control flow.
std::unexpected<std::string> fail(const char* text) {
    return std::unexpected<std::string>(text);
}

std::expected<PictureSize, std::string> read_frame_size(IMFAttributes& type) {
    UINT64 packed = 0;
    if (FAILED(type.GetUINT64(MF_MT_FRAME_SIZE, &packed))) {
        return fail("frame size");
    }
    // The attribute packs the width into the high 32 bits and the height into the low 32:
    // 0x0000078000000438 gives 1920 x 1080.
    return PictureSize{static_cast<std::uint32_t>(packed >> 32),
                       static_cast<std::uint32_t>(packed & 0xffffffffu)};
}

// The display area an output type names, if any; checked against the frame where it is used.
std::optional<PictureArea> read_display_aperture(IMFAttributes& type) {
    MFVideoArea area{};
    UINT32 length = 0;
    if (FAILED(type.GetBlob(MF_MT_MINIMUM_DISPLAY_APERTURE, reinterpret_cast<UINT8*>(&area),
                            sizeof(area), &length)) ||
        length != sizeof(area) || area.OffsetX.value < 0 || area.OffsetY.value < 0 ||
        area.Area.cx <= 0 || area.Area.cy <= 0) {
        return std::nullopt;
    }
    return PictureArea{.x = static_cast<std::uint32_t>(area.OffsetX.value),
                       .y = static_cast<std::uint32_t>(area.OffsetY.value),
                       .width = static_cast<std::uint32_t>(area.Area.cx),
                       .height = static_cast<std::uint32_t>(area.Area.cy)};
}

bool lies_within(const PictureArea& area, PictureSize frame) {
    return area.width != 0 && area.height != 0 &&
           std::uint64_t{area.x} + area.width <= frame.width &&
           std::uint64_t{area.y} + area.height <= frame.height;
}

// Copies `rows` rows of `row_bytes` from `source` (rows `source_stride` apart) to `target`,
// packed.
void copy_rows(const std::uint8_t* source, std::size_t source_stride, std::size_t row_bytes,
               std::uint32_t rows, std::uint8_t* target) {
    for (std::uint32_t row = 0; row < rows; ++row) {
        std::memcpy(target + row * row_bytes, source + row * source_stride, row_bytes);
    }
}

// Activates every transform MFTEnumEx offers for H.264 input (and the given output, if any),
// in the registry's order; the ones that fail to activate are skipped.
std::vector<ComPtr<IMFTransform>> activate_candidates(const MFT_REGISTER_TYPE_INFO* output) {
    const MFT_REGISTER_TYPE_INFO input{MFMediaType_Video, MFVideoFormat_H264};
    IMFActivate** activates = nullptr;
    UINT32 count = 0;
    std::vector<ComPtr<IMFTransform>> candidates;
    const HRESULT hr =
        MFTEnumEx(MFT_CATEGORY_VIDEO_DECODER, MFT_ENUM_FLAG_SYNCMFT | MFT_ENUM_FLAG_SORTANDFILTER,
                  &input, output, &activates, &count);
    // A failed enumeration looks the same to the caller as one that found nothing: an empty list.
    if (FAILED(hr) || activates == nullptr) {
        return candidates;
    }
    for (UINT32 i = 0; i < count; ++i) {
        // Each array element carries its own reference. Adopting it before the activation attempt
        // releases it at the end of the iteration, whether or not the activation worked.
        const ComPtr<IMFActivate> activate = adopt(activates[i]);
        ComPtr<IMFTransform> transform;
        if (activate && SUCCEEDED(activate->ActivateObject(IID_PPV_ARGS(&transform))) &&
            transform) {
            candidates.push_back(std::move(transform));
        }
    }
    // Frees only the array itself; the references it held were released in the loop.
    CoTaskMemFree(activates);
    return candidates;
}

// Appends the sample's bytes to what is already in `out`. A sample that can't be made contiguous
// or locked adds nothing and reports no error, so the caller sees it only as missing bytes.
void append_sample_bytes(IMFSample& sample, std::vector<std::uint8_t>& out) {
    ComPtr<IMFMediaBuffer> buffer;
    if (FAILED(sample.ConvertToContiguousBuffer(&buffer)) || !buffer) {
        return;
    }
    BYTE* data = nullptr;
    DWORD length = 0;
    if (FAILED(buffer->Lock(&data, nullptr, &length))) {
        return;
    }
    if (data != nullptr && length != 0) {
        out.insert(out.end(), data, data + length);
    }
    buffer->Unlock();
}

// A power of two has a single bit set, so clearing the lowest set bit leaves zero: 16 & 15 is 0,
// while 24 & 23 is 16. Zero is excluded explicitly because it would pass the bit test.
bool is_power_of_two(DWORD value) {
    return value != 0 && (value & (value - 1)) == 0;
}

// An empty sample for a transform that writes into the caller's memory.
std::expected<ComPtr<IMFSample>, std::string> allocate_output_sample(
    const MFT_OUTPUT_STREAM_INFO& info) {
    const DWORD size = info.cbSize != 0 ? info.cbSize : kDefaultOutputSize;
    const DWORD alignment =
        is_power_of_two(info.cbAlignment) ? info.cbAlignment : kDefaultOutputAlignment;
    // Keeps the sum below within a DWORD; a wrapped sum would allocate far too small a buffer.
    if (size > MAXDWORD - alignment) {
        return fail("out buffer");
    }
    ComPtr<IMFMediaBuffer> buffer;
    // Media Foundation takes the alignment as a mask, one less than the boundary: 15 for 16 bytes.
    // With both defaults the request is 0x200000 + 16 = 2097168 bytes.
    if (FAILED(MFCreateAlignedMemoryBuffer(size + alignment, alignment - 1, &buffer)) || !buffer) {
        return fail("out buffer");
    }
    if (FAILED(buffer->SetCurrentLength(0))) {
        return fail("out length");
    }
    ComPtr<IMFSample> sample;
    if (FAILED(MFCreateSample(&sample)) || !sample) {
        return fail("out sample");
    }
    if (FAILED(sample->AddBuffer(buffer.Get()))) {
        return fail("out add");
    }
    return sample;
}

std::expected<ComPtr<IMFSample>, std::string> make_input_sample(ByteView access_unit) {
    const auto length = static_cast<DWORD>(access_unit.size());
    // The narrowed length above is used only once this check has shown that the cast lost nothing.
    if (access_unit.size() > MAXDWORD) {
        return fail("buffer");
    }
    ComPtr<IMFMediaBuffer> buffer;
    if (FAILED(MFCreateMemoryBuffer(length, &buffer)) || !buffer) {
        return fail("buffer");
    }
    BYTE* data = nullptr;
    if (FAILED(buffer->Lock(&data, nullptr, nullptr))) {
        return fail("lock");
    }
    if (data == nullptr) {
        buffer->Unlock();
        return fail("lock");
    }
    // An empty view may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (length != 0) {
        std::memcpy(data, access_unit.data(), length);
    }
    if (FAILED(buffer->Unlock())) {
        return fail("unlock");
    }
    // A new media buffer has a current length of zero whatever its capacity, so without this call
    // the copied bytes would not count as content.
    if (FAILED(buffer->SetCurrentLength(length))) {
        return fail("length");
    }
    ComPtr<IMFSample> sample;
    if (FAILED(MFCreateSample(&sample)) || !sample) {
        return fail("sample");
    }
    if (FAILED(sample->AddBuffer(buffer.Get()))) {
        return fail("add buffer");
    }
    return sample;
}

}  // namespace

void start_media_foundation() {
    // A function-local static: concurrent first calls still start everything once.
    static const bool started = [] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        MFStartup(kMediaFoundationVersion, MFSTARTUP_LITE);
        return true;
    }();
    (void)started;
}

std::expected<ComPtr<IMFTransform>, std::string> find_h264_transform() {
    const MFT_REGISTER_TYPE_INFO rgb32{MFMediaType_Video, MFVideoFormat_RGB32};
    // Transforms that register RGB32 output come first. Only when none can be activated does the
    // search accept any output type; negotiate_output() can then still settle on NV12.
    auto candidates = activate_candidates(&rgb32);
    if (candidates.empty()) {
        candidates = activate_candidates(nullptr);
    }
    if (candidates.empty()) {
        return fail("no h264 decoder");
    }
    // Only the first candidate is kept; the others are released with the vector.
    return std::move(candidates.front());
}

std::expected<void, std::string> configure_h264_transform(IMFTransform& transform) {
    ComPtr<ICodecAPI> codec_api;
    // This and the low-latency attribute below are best effort: a transform that lacks the
    // interface or refuses the value is still used. Only the input type setup can fail the
    // function.
    if (SUCCEEDED(transform.QueryInterface(IID_ICodecAPI,
                                           reinterpret_cast<void**>(codec_api.GetAddressOf()))) &&
        codec_api) {
        VARIANT off{};
        off.vt = VT_UI4;
        off.ulVal = 0;
        codec_api->SetValue(&CODECAPI_AVDecVideoAcceleration_H264, &off);
    }

    ComPtr<IMFAttributes> attributes;
    if (SUCCEEDED(transform.GetAttributes(&attributes)) && attributes) {
        attributes->SetUINT32(MF_LOW_LATENCY, 1);
    }

    ComPtr<IMFMediaType> input;
    if (FAILED(MFCreateMediaType(&input)) || !input) {
        return fail("decoder type");
    }
    if (FAILED(input->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video))) {
        return fail("decoder major");
    }
    if (FAILED(input->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_H264))) {
        return fail("decoder subtype");
    }
    // The type names just video and H.264, with no frame size, so the dimensions have to come
    // later from the stream or from the offered output type.
    if (FAILED(transform.SetInputType(0, input.Get(), 0))) {
        return fail("decoder input");
    }

    transform.ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0);
    transform.ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0);
    return {};
}

std::expected<std::unique_ptr<H264Decoder>, std::string> H264Decoder::create() {
    start_media_foundation();
    auto transform = find_h264_transform();
    if (!transform) {
        return std::unexpected(std::move(transform.error()));
    }
    if (auto configured = configure_h264_transform(*transform->Get()); !configured) {
        return std::unexpected(std::move(configured.error()));
    }
    return std::make_unique<MfH264Decoder>(
        std::move(*transform), []() -> std::expected<ComPtr<IMFTransform>, std::string> {
            auto fresh = find_h264_transform();
            if (!fresh) {
                return fresh;
            }
            if (auto configured = configure_h264_transform(*fresh->Get()); !configured) {
                return std::unexpected(std::move(configured.error()));
            }
            return fresh;
        });
}

MfH264Decoder::MfH264Decoder(ComPtr<IMFTransform> transform, TransformMaker remake)
    : transform_(std::move(transform)), remake_(std::move(remake)) {}

DecodeResult MfH264Decoder::decode(ByteView access_unit) {
    if (const auto geometry = find_sps_geometry(access_unit)) {
        // A new size comes with an IDR picture and its own parameter sets, which a fresh
        // transform decodes from the start. Not every transform follows the change itself:
        // Wine's fails every output after it, even when only the cropping changed, and the
        // picture would stay frozen.
        if (stream_geometry_ && *stream_geometry_ != *geometry && remake_) {
            auto fresh = remake_();
            if (!fresh) {
                return std::unexpected("a decoder for the new picture size: " + fresh.error());
            }
            transform_ = std::move(*fresh);
            output_configured_ = false;
        }
        stream_geometry_ = *geometry;
        width_ = geometry->coded.width;
        height_ = geometry->coded.height;
    }

    auto sample = make_input_sample(access_unit);
    if (!sample) {
        return std::unexpected(std::move(sample.error()));
    }
    (*sample)->SetSampleTime(next_sample_time_);
    (*sample)->SetSampleDuration(kSampleDuration);
    next_sample_time_ += kSampleDuration;

    HRESULT hr = transform_->ProcessInput(0, sample->Get(), 0);
    if (hr == MF_E_TRANSFORM_TYPE_NOT_SET && !output_configured_ && negotiate_output()) {
        // Some decoders take input only once an output type is set; the first output type
        // they offer before seeing the stream is renegotiated on the stream change.
        hr = transform_->ProcessInput(0, sample->Get(), 0);
    }
    sample->Reset();
    if (FAILED(hr)) {
        return fail("decode input");
    }
    return drain();
}

// The result of the first negotiation is ignored, since a transform may have no usable type to
// offer yet; pull() then shows whether that matters. A picture, or success without one, ends the
// loop, as does any error other than the two retried ones. Each retry needs a successful
// renegotiation first, and after six attempts the error is "stream change", whichever of the two
// came last.
DecodeResult MfH264Decoder::drain() {
    (void)negotiate_output();
    for (int attempt = 0; attempt < kDrainAttempts; ++attempt) {
        auto result = pull();
        if (result || (result.error() != "stream change" && result.error() != "process output")) {
            return result;
        }
        output_configured_ = false;
        if (auto negotiated = negotiate_output(); !negotiated) {
            return std::unexpected(std::move(negotiated.error()));
        }
    }
    return fail("stream change");
}

void MfH264Decoder::read_output_geometry(IMFMediaType& type) {
    if (const auto size = read_frame_size(type); size && size->width && size->height) {
        width_ = size->width;
        height_ = size->height;
    }
    aperture_ = read_display_aperture(type);
}

// The transform's display area where it names one within the frame, else the SPS's cropping.
// An area of the whole frame says nothing the SPS would not (a transform may name it whatever
// the cropping). A frame of odd size is not one of whole macroblocks and is shown whole. From
// NV12 the area starts on a whole chroma pair, so that each pixel keeps its own chroma: an odd
// offset (which no 4:2:0 cropping gives) loses the first column or row.
PictureArea MfH264Decoder::shown_area() const {
    const PictureSize frame{width_, height_};
    const PictureArea whole{.width = width_, .height = height_};
    if (width_ % 2 != 0 || height_ % 2 != 0) {
        return whole;
    }
    PictureArea area = aperture_ && lies_within(*aperture_, frame) && *aperture_ != whole
                           ? *aperture_
                       : stream_geometry_ ? cropped_area(*stream_geometry_, frame)
                                          : whole;
    if (output_is_nv12_) {
        const std::uint32_t right = area.x % 2;
        const std::uint32_t down = area.y % 2;
        if (area.width <= right || area.height <= down) {
            return whole;
        }
        area = {.x = area.x + right,
                .y = area.y + down,
                .width = area.width - right,
                .height = area.height - down};
    }
    return area;
}

PictureSize MfH264Decoder::size() const {
    const PictureArea area = shown_area();
    return {area.width, area.height};
}

std::expected<void, std::string> MfH264Decoder::negotiate_output() {
    if (output_configured_) {
        return {};
    }
    for (DWORD index = 0; index < kOutputTypesTried; ++index) {
        ComPtr<IMFMediaType> type;
        if (FAILED(transform_->GetOutputAvailableType(0, index, &type)) || !type) {
            return fail("decoder output");
        }
        GUID subtype{};
        if (FAILED(type->GetGUID(MF_MT_SUBTYPE, &subtype)) ||
            (subtype != MFVideoFormat_NV12 && subtype != MFVideoFormat_RGB32)) {
            continue;
        }
        if (FAILED(transform_->SetOutputType(0, type.Get(), 0))) {
            continue;
        }
        output_is_nv12_ = subtype == MFVideoFormat_NV12;
        output_configured_ = true;
        read_output_geometry(*type.Get());
        return {};
    }
    return fail("decoder output");
}

DecodeResult MfH264Decoder::pull() {
    if (auto read = read_output(); !read) {
        return std::unexpected(std::move(read.error()));
    }
    const std::vector<std::uint8_t>& bytes = output_bytes_;
    if (bytes.empty()) {
        return std::nullopt;
    }
    if (width_ == 0) {
        ComPtr<IMFMediaType> current;
        if (SUCCEEDED(transform_->GetOutputCurrentType(0, &current)) && current) {
            read_output_geometry(*current.Get());
        }
    }
    if (width_ == 0 || height_ == 0) {
        return std::nullopt;
    }

    // In 64 bits: a hostile SPS can name a size whose byte count overflows 32.
    const std::uint64_t bgra_bytes = std::uint64_t{width_} * height_ * 4;
    const std::uint64_t n = std::uint64_t{width_} * height_;
    if (output_is_nv12_ ? bytes.size() < n + n / 2 : bytes.size() < bgra_bytes) {
        return output_is_nv12_ ? fail("nv12") : DecodeResult{std::nullopt};
    }
    // Only the shown area is copied out of the frame. An even-sized NV12 picture is kept in the
    // packed layout, to be converted where it is shown; anything else becomes BGRA here.
    const PictureArea area = shown_area();
    const bool whole = area.width == width_ && area.height == height_;
    const bool keep_nv12 = output_is_nv12_ && area.width % 2 == 0 && area.height % 2 == 0;
    const PixelLayout layout = keep_nv12 ? PixelLayout::Nv12 : PixelLayout::Bgra;
    DecodedFrame frame{
        .width = area.width,
        .height = area.height,
        .pixels =
            pool_.take(static_cast<std::size_t>(picture_bytes(layout, area.width, area.height))),
        .layout = layout};
    std::uint8_t* target = frame.pixels.data();
    if (whole && (keep_nv12 || !output_is_nv12_)) {
        std::memcpy(target, bytes.data(), frame.pixels.size());
    } else if (whole) {
        if (!nv12_to_bgra(bytes, width_, height_, frame.pixels)) {
            pool_.give_back(std::move(frame.pixels));
            return fail("nv12");
        }
    } else if (!output_is_nv12_) {
        copy_rows(bytes.data() + (std::size_t{area.y} * width_ + area.x) * 4,
                  std::size_t{width_} * 4, std::size_t{area.width} * 4, area.height, target);
    } else {
        // A cropped frame has an even size and the area even offsets (shown_area), so chroma
        // rows are width_ bytes and the area's first pair is its own.
        const std::uint8_t* luma = bytes.data() + std::size_t{area.y} * width_ + area.x;
        const std::uint8_t* chroma = bytes.data() + n + std::size_t{area.y / 2} * width_ + area.x;
        if (keep_nv12) {
            copy_rows(luma, width_, area.width, area.height, target);
            copy_rows(chroma, width_, area.width, area.height / 2,
                      target + std::size_t{area.width} * area.height);
        } else {
            convert_to_bgra(Nv12Planes{luma, width_, chroma, width_}, area.width, area.height,
                            target);
        }
    }
    return frame;
}

// Collects the output of every pass into output_bytes_, which keeps its memory from one
// picture to the next.
std::expected<void, std::string> MfH264Decoder::read_output() {
    std::vector<std::uint8_t>& bytes = output_bytes_;
    bytes.clear();
    for (int pass = 0; pass < kOutputPasses; ++pass) {
        MFT_OUTPUT_STREAM_INFO info{};
        if (FAILED(transform_->GetOutputStreamInfo(0, &info))) {
            return fail("stream info");
        }
        ComPtr<IMFSample> own_sample;
        // A transform that provides its own samples gets a null pSample; any other needs a buffer
        // of ours, allocated anew for each pass.
        if ((info.dwFlags & MFT_OUTPUT_STREAM_PROVIDES_SAMPLES) == 0) {
            auto allocated = allocate_output_sample(info);
            if (!allocated) {
                return std::unexpected(std::move(allocated.error()));
            }
            own_sample = std::move(*allocated);
        }

        MFT_OUTPUT_DATA_BUFFER output{};
        output.dwStreamID = 0;
        output.pSample = own_sample.Get();
        DWORD status = 0;
        const HRESULT hr = transform_->ProcessOutput(0, 1, &output, &status);

        // A sample the transform handed out is ours to release; our own one is held already.
        const ComPtr<IMFSample> returned =
            output.pSample != own_sample.Get() ? adopt(output.pSample) : own_sample;
        // Event collections are handed over with a reference too, so this is adopted even though
        // the events are not read.
        const ComPtr<IMFCollection> events = adopt(output.pEvents);

        // This code and the stream change below are failing HRESULTs, so both must be tested
        // before the general FAILED check. Needing input is the usual end of the loop and keeps
        // what earlier passes collected.
        if (hr == MF_E_TRANSFORM_NEED_MORE_INPUT) {
            break;
        }
        if (hr == MF_E_TRANSFORM_STREAM_CHANGE) {
            return fail("stream change");
        }
        if (FAILED(hr)) {
            return fail("process output");
        }
        if (returned) {
            append_sample_bytes(*returned.Get(), bytes);
        }
    }
    return {};
}

}  // namespace kestrum::codec
