// The decoder's output negotiation, drain and buffer handling against a scripted transform.

#include <mfapi.h>
#include <mferror.h>
#include <mftransform.h>
#include <wrl/client.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "codec/h264_win.hpp"
#include "codec/sps.hpp"

namespace kestrum::codec {
namespace {

using Microsoft::WRL::ComPtr;
using Bytes = std::vector<std::uint8_t>;

struct OfferedType {
    GUID subtype;
    std::uint32_t width = 0;  // 0: the type carries no frame size
    std::uint32_t height = 0;
    std::optional<PictureArea> aperture{};  // MF_MT_MINIMUM_DISPLAY_APERTURE
};

// One ProcessOutput answer: a result and, on success, the bytes of the picture.
struct OutputStep {
    HRESULT result = S_OK;
    Bytes payload;
};

// Copies the payload into a new sample, which alone keeps the buffer alive once this returns. It
// serves the mode in which the transform supplies the samples.
ComPtr<IMFSample> sample_with(const Bytes& payload) {
    ComPtr<IMFMediaBuffer> buffer;
    EXPECT_HRESULT_SUCCEEDED(MFCreateMemoryBuffer(static_cast<DWORD>(payload.size()), &buffer));
    BYTE* data = nullptr;
    EXPECT_HRESULT_SUCCEEDED(buffer->Lock(&data, nullptr, nullptr));
    std::memcpy(data, payload.data(), payload.size());
    buffer->Unlock();
    // A new memory buffer has a current length of 0, so without this a reader would find it empty.
    buffer->SetCurrentLength(static_cast<DWORD>(payload.size()));
    ComPtr<IMFSample> sample;
    EXPECT_HRESULT_SUCCEEDED(MFCreateSample(&sample));
    sample->AddBuffer(buffer.Get());
    return sample;
}

// Release returns the count that is left, so the pair leaves the object as it was and tells how
// many references are held on it.
ULONG reference_count(IUnknown* object) {
    object->AddRef();
    return object->Release();
}

// A transform that offers the given output types and answers ProcessOutput from a script;
// once the script is used up it asks for more input.
class ScriptedTransform final : public IMFTransform {
  public:
    // Looked up by index, so its order is the order in which the decoder meets the types. An empty
    // list means no output type at all.
    std::vector<OfferedType> offered;
    std::vector<GUID> rejected_subtypes;  // SetOutputType fails for these
    // Zero by default: no flags, so the caller has to bring the sample, and neither a size nor an
    // alignment asked for.
    MFT_OUTPUT_STREAM_INFO stream_info{};
    // Used from the front, one step per ProcessOutput call. A step is gone once answered, even a
    // failing one, and what one decode leaves over is met by the next.
    std::deque<OutputStep> script;
    bool input_needs_output_type = false;  // ProcessInput refuses until SetOutputType

    // What the decoder did.
    std::vector<LONGLONG> sample_times;
    std::vector<LONGLONG> sample_durations;
    // Noted on each call that brings a sample, also when the script is empty.
    std::vector<DWORD> output_buffer_sizes;
    // Accepted types in order; a refused one isn't noted.
    std::vector<GUID> set_subtypes;
    // Holds a reference to each sample given away, so that its count can be read after the decoder
    // is done with it.
    std::vector<ComPtr<IMFSample>> handed_out;
    int output_calls = 0;

    // IUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (iid == __uuidof(IUnknown) || iid == __uuidof(IMFTransform)) {
            *out = static_cast<IMFTransform*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --references_;
        if (left == 0) {
            delete this;
        }
        return left;
    }

    // IMFTransform: the parts the decoder uses.
    HRESULT STDMETHODCALLTYPE GetOutputStreamInfo(DWORD, MFT_OUTPUT_STREAM_INFO* info) override {
        *info = stream_info;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetOutputAvailableType(DWORD, DWORD index,
                                                     IMFMediaType** type) override {
        if (index >= offered.size()) {
            return MF_E_NO_MORE_TYPES;
        }
        *type = make_type(offered[index]).Detach();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetOutputType(DWORD, IMFMediaType* type, DWORD) override {
        GUID subtype{};
        type->GetGUID(MF_MT_SUBTYPE, &subtype);
        // A refusal returns before anything is noted, so the former current_ stays in force.
        for (const GUID& rejected : rejected_subtypes) {
            if (rejected == subtype) {
                return MF_E_INVALIDMEDIATYPE;
            }
        }
        set_subtypes.push_back(subtype);
        // Takes a reference to the caller's object rather than a copy. GetOutputCurrentType gives
        // out that same object, so a change made to it is seen by whoever asks next.
        current_ = type;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetOutputCurrentType(DWORD, IMFMediaType** type) override {
        if (!current_) {
            return MF_E_TRANSFORM_TYPE_NOT_SET;
        }
        return current_.CopyTo(type);
    }
    HRESULT STDMETHODCALLTYPE ProcessInput(DWORD, IMFSample* sample, DWORD) override {
        // Refused before it is noted: sample_times and sample_durations hold accepted input only,
        // and entry i of both belongs to the same sample.
        if (input_needs_output_type && !current_) {
            return MF_E_TRANSFORM_TYPE_NOT_SET;
        }
        LONGLONG time = -1;
        LONGLONG duration = -1;
        sample->GetSampleTime(&time);
        sample->GetSampleDuration(&duration);
        sample_times.push_back(time);
        sample_durations.push_back(duration);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ProcessOutput(DWORD, DWORD count, MFT_OUTPUT_DATA_BUFFER* buffers,
                                            DWORD* status) override {
        ++output_calls;
        *status = 0;
        if (count != 1) {
            return E_INVALIDARG;
        }
        // Comes before the look at the script, so a decode that gets no picture still shows what
        // buffer was offered.
        if (IMFSample* given = buffers[0].pSample) {
            ComPtr<IMFMediaBuffer> buffer;
            given->GetBufferByIndex(0, &buffer);
            DWORD max_length = 0;
            buffer->GetMaxLength(&max_length);
            output_buffer_sizes.push_back(max_length);
        }
        if (script.empty()) {
            return MF_E_TRANSFORM_NEED_MORE_INPUT;
        }
        // Taken out before its result is looked at. A failing step is thus answered once and a
        // retry meets the next one, which lets a test count attempts.
        OutputStep step = std::move(script.front());
        script.pop_front();
        if (FAILED(step.result)) {
            return step.result;
        }
        // Here the transform makes the sample. Detach gives one reference to the caller to
        // release, and handed_out keeps another.
        if (stream_info.dwFlags & MFT_OUTPUT_STREAM_PROVIDES_SAMPLES) {
            ComPtr<IMFSample> sample = sample_with(step.payload);
            handed_out.push_back(sample);
            buffers[0].pSample = sample.Detach();
            return S_OK;
        }
        ComPtr<IMFMediaBuffer> buffer;
        buffers[0].pSample->GetBufferByIndex(0, &buffer);
        BYTE* data = nullptr;
        DWORD max_length = 0;
        buffer->Lock(&data, &max_length, nullptr);
        // Cut to what the buffer holds, so a long payload can't run past its end; a short one is
        // passed on short.
        const DWORD length = std::min<DWORD>(max_length, static_cast<DWORD>(step.payload.size()));
        std::memcpy(data, step.payload.data(), length);
        buffer->Unlock();
        // The written length, not the buffer's size, tells the decoder how much of a picture came.
        buffer->SetCurrentLength(length);
        return S_OK;
    }

    // The rest is never called by the decoder.
    HRESULT STDMETHODCALLTYPE GetStreamLimits(DWORD*, DWORD*, DWORD*, DWORD*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetStreamCount(DWORD*, DWORD*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetStreamIDs(DWORD, DWORD*, DWORD, DWORD*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetInputStreamInfo(DWORD, MFT_INPUT_STREAM_INFO*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetAttributes(IMFAttributes**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetInputStreamAttributes(DWORD, IMFAttributes**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetOutputStreamAttributes(DWORD, IMFAttributes**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE DeleteInputStream(DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE AddInputStreams(DWORD, DWORD*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetInputAvailableType(DWORD, DWORD, IMFMediaType**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE SetInputType(DWORD, IMFMediaType*, DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetInputCurrentType(DWORD, IMFMediaType**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetInputStatus(DWORD, DWORD*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetOutputStatus(DWORD*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetOutputBounds(LONGLONG, LONGLONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ProcessEvent(DWORD, IMFMediaEvent*) override { return E_NOTIMPL; }
    // Messages such as flush or drain are accepted and change nothing: the script alone decides
    // what comes out.
    HRESULT STDMETHODCALLTYPE ProcessMessage(MFT_MESSAGE_TYPE, ULONG_PTR) override { return S_OK; }

  private:
    static ComPtr<IMFMediaType> make_type(const OfferedType& offer) {
        ComPtr<IMFMediaType> type;
        MFCreateMediaType(&type);
        type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
        type->SetGUID(MF_MT_SUBTYPE, offer.subtype);
        if (offer.width != 0) {
            type->SetUINT64(MF_MT_FRAME_SIZE, (UINT64{offer.width} << 32) | offer.height);
        }
        if (offer.aperture) {
            MFVideoArea area{};
            area.OffsetX.value = static_cast<short>(offer.aperture->x);
            area.OffsetY.value = static_cast<short>(offer.aperture->y);
            area.Area.cx = static_cast<LONG>(offer.aperture->width);
            area.Area.cy = static_cast<LONG>(offer.aperture->height);
            type->SetBlob(MF_MT_MINIMUM_DISPLAY_APERTURE, reinterpret_cast<const UINT8*>(&area),
                          sizeof(area));
        }
        return type;
    }

    ULONG references_ = 1;
    // Null until a type is accepted, which GetOutputCurrentType and ProcessInput test for.
    ComPtr<IMFMediaType> current_;
};

// An NV12 picture of one colour: luma then interleaved chroma.
Bytes nv12_of(std::uint32_t width, std::uint32_t height, std::uint8_t y, std::uint8_t u,
              std::uint8_t v) {
    // Luma takes n bytes, chroma n / 2 rounded up to whole pairs. 4 x 2 gives 8 + 4 = 12 bytes; 3
    // x 2 gives 6 + 4 = 10, since the loop runs for i = 0 and 2.
    const std::size_t n = std::size_t{width} * height;
    Bytes bytes(n, y);
    for (std::size_t i = 0; i < n / 2; i += 2) {
        bytes.push_back(u);
        bytes.push_back(v);
    }
    return bytes;
}

// The picture as it is shown: NV12 converted, BGRA as it is.
Bytes bgra_of(const DecodedFrame& frame) {
    // A failed conversion gives an empty picture, which then fails the comparison in the test
    // instead of reading an empty optional.
    return bgra_copy(frame.view()).value_or(Bytes{});
}

// Bytes in memory order, blue first, so the same helper describes RGB32 output and a converted
// BGRA picture, where x is the alpha.
Bytes rgb32_of(std::uint32_t width, std::uint32_t height, std::uint8_t b, std::uint8_t g,
               std::uint8_t r, std::uint8_t x) {
    Bytes bytes;
    for (std::size_t i = 0; i < std::size_t{width} * height; ++i) {
        bytes.insert(bytes.end(), {b, g, r, x});
    }
    return bytes;
}

// An access unit holding just a Baseline SPS of 4 x 2 macroblocks (64 x 32).
const Bytes kSps64x32 = {0x00, 0x00, 0x00, 0x01, 0x67, 0x42, 0x00, 0x0a, 0xf4, 0x22, 0x80};
const Bytes kSps32x32 = {0x00, 0x00, 0x00, 0x01, 0x67, 0x42, 0x00, 0x0a, 0xf4, 0x4a, 0x80};
// Any access unit without an SPS.
const Bytes kSlice = {0x00, 0x00, 0x00, 0x01, 0x65, 0x88, 0x84, 0x00, 0x33};

// Gives a test a fresh script and decoder. Tests with several cases call TearDown and SetUp
// themselves between cases; the two must stay paired, because the framework calls TearDown once
// more at the end. References from transform() and decoder() don't outlive a TearDown.
class TransformDecoderTest : public ::testing::Test {
  protected:
    // Once for the suite, before media types, buffers or samples are created.
    static void SetUpTestSuite() { start_media_foundation(); }

    void SetUp() override {
        // Our reference keeps the script readable after the decoder is gone.
        transform_ = new ScriptedTransform;
        // This constructor adds a reference, so the count is 2: the fixture's and the decoder's.
        decoder_.emplace(ComPtr<IMFTransform>(transform_));
    }
    void TearDown() override {
        // The decoder lets go first; with its references gone, the Release below is the last one
        // and deletes the transform.
        decoder_.reset();
        transform_->Release();
    }

    ScriptedTransform& transform() { return *transform_; }
    MfH264Decoder& decoder() { return *decoder_; }

  private:
    ScriptedTransform* transform_ = nullptr;
    std::optional<MfH264Decoder> decoder_;
};

TEST_F(TransformDecoderTest, DecoderOrderDecidesBetweenNv12AndRgb32) {
    struct Case {
        const char* name;
        std::vector<OfferedType> offered;
        std::vector<GUID> rejected;
        bool expect_nv12;
    };
    const Case cases[] = {
        {"rgb32 first", {{MFVideoFormat_RGB32, 4, 2}, {MFVideoFormat_NV12, 4, 2}}, {}, false},
        {"nv12 first", {{MFVideoFormat_NV12, 4, 2}, {MFVideoFormat_RGB32, 4, 2}}, {}, true},
        {"others skipped",
         {{MFVideoFormat_YUY2, 4, 2}, {MFVideoFormat_I420, 4, 2}, {MFVideoFormat_RGB32, 4, 2}},
         {},
         false},
        {"refused type skipped",
         {{MFVideoFormat_NV12, 4, 2}, {MFVideoFormat_RGB32, 4, 2}},
         {MFVideoFormat_NV12},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        transform().offered = c.offered;
        transform().rejected_subtypes = c.rejected;
        // The picture has to fit the type the decoder should choose: 12 bytes for NV12, 32 for
        // RGB32. Luma 235 with chroma 128 is white in video range.
        transform().script.push_back(
            {S_OK, c.expect_nv12 ? nv12_of(4, 2, 235, 128, 128) : rgb32_of(4, 2, 1, 2, 3, 9)});

        // kSlice has no SPS, so the 4 x 2 checked below comes from the output type.
        const DecodeResult result = decoder().decode(kSlice);
        ASSERT_TRUE(result.has_value()) << result.error();
        ASSERT_TRUE(result->has_value());
        const DecodedFrame& frame = **result;
        EXPECT_EQ(frame.width, 4u);
        EXPECT_EQ(frame.height, 2u);
        EXPECT_EQ(decoder().output_is_nv12(), c.expect_nv12);
        // NV12 is kept as it came and shows white with alpha 255; RGB32 is passed on byte for
        // byte.
        if (c.expect_nv12) {
            EXPECT_EQ(frame.layout, PixelLayout::Nv12);
            EXPECT_EQ(frame.pixels, nv12_of(4, 2, 235, 128, 128));
            EXPECT_EQ(bgra_of(frame), rgb32_of(4, 2, 255, 255, 255, 255));
        } else {
            EXPECT_EQ(frame.layout, PixelLayout::Bgra);
            EXPECT_EQ(frame.pixels, rgb32_of(4, 2, 1, 2, 3, 9));
        }
    }
}

TEST_F(TransformDecoderTest, NoAcceptableOutputTypeAmongTheFirstSixteen) {
    // Sixteen unusable types, then an NV12 one that must not be reached.
    transform().offered.assign(16, {MFVideoFormat_YUY2, 4, 2});
    // Stands at index 16, the first that is out of reach.
    transform().offered.push_back({MFVideoFormat_NV12, 4, 2});
    transform().script.push_back({MF_E_TRANSFORM_STREAM_CHANGE, {}});

    const DecodeResult result = decoder().decode(kSlice);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "decoder output");
    // Nothing is refused here, so a SetOutputType call would have left an entry.
    EXPECT_TRUE(transform().set_subtypes.empty());
}

TEST_F(TransformDecoderTest, StreamChangeIsRenegotiatedWithinTheSameCall) {
    transform().offered = {{MFVideoFormat_NV12, 4, 2}};
    transform().script = {{S_OK, nv12_of(4, 2, 16, 128, 128)},  // dropped with the change
                          {MF_E_TRANSFORM_STREAM_CHANGE, {}},
                          {S_OK, nv12_of(4, 2, 235, 128, 128)}};

    const DecodeResult result = decoder().decode(kSlice);
    ASSERT_TRUE(result.has_value()) << result.error();
    ASSERT_TRUE(result->has_value());
    // White, so this is the picture after the change; the one before it was black.
    EXPECT_EQ(bgra_of(**result), rgb32_of(4, 2, 255, 255, 255, 255));
    EXPECT_EQ(transform().set_subtypes.size(), 2u);  // first negotiation and the renegotiation
    EXPECT_TRUE(decoder().output_configured());
}

TEST_F(TransformDecoderTest, DrainGivesUpAfterSixFailedAttempts) {
    struct Case {
        int failures;
        HRESULT failure;
        bool expect_picture;
    };
    // With five failures the drain goes on and its sixth ProcessOutput brings the picture. With
    // six the call ends on the sixth, and the picture stays in the script.
    const Case cases[] = {
        {5, E_FAIL, true},
        {6, E_FAIL, false},
        {5, MF_E_TRANSFORM_STREAM_CHANGE, true},
        {6, MF_E_TRANSFORM_STREAM_CHANGE, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.failures << " failures of " << std::hex << c.failure);
        TearDown();
        SetUp();
        transform().offered = {{MFVideoFormat_RGB32, 4, 2}};
        for (int i = 0; i < c.failures; ++i) {
            transform().script.push_back({c.failure, {}});
        }
        transform().script.push_back({S_OK, rgb32_of(4, 2, 1, 2, 3, 4)});

        const DecodeResult result = decoder().decode(kSlice);
        if (c.expect_picture) {
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_TRUE(result->has_value());
        } else {
            ASSERT_FALSE(result.has_value());
            // The same text for both kinds of failure, even for plain E_FAIL.
            EXPECT_EQ(result.error(), "stream change");
            // The decoder stays usable: the next call picks up the picture.
            const DecodeResult next = decoder().decode(kSlice);
            ASSERT_TRUE(next.has_value()) << next.error();
            EXPECT_TRUE(next->has_value());
        }
    }
}

TEST_F(TransformDecoderTest, FailedRenegotiationEndsTheDrain) {
    transform().offered = {{MFVideoFormat_NV12, 4, 2}};
    transform().script = {{MF_E_TRANSFORM_STREAM_CHANGE, {}}};
    ASSERT_TRUE(decoder().decode(kSlice).has_value());  // negotiates, then needs more input

    transform().offered.clear();  // after the change nothing is on offer
    // The picture behind the change must not be reached: the call has to end at the failed
    // negotiation, not go on draining.
    transform().script = {{MF_E_TRANSFORM_STREAM_CHANGE, {}}, {S_OK, nv12_of(4, 2, 16, 128, 128)}};
    const DecodeResult result = decoder().decode(kSlice);
    ASSERT_FALSE(result.has_value());
    // Told apart from the "stream change" of a drain that used up its attempts.
    EXPECT_EQ(result.error(), "decoder output");
    EXPECT_FALSE(decoder().output_configured());
}

TEST_F(TransformDecoderTest, TransformThatWantsAnOutputTypeBeforeInput) {
    transform().input_needs_output_type = true;
    transform().offered = {{MFVideoFormat_NV12, 4, 2}};
    transform().script = {{S_OK, nv12_of(4, 2, 235, 128, 128)}};

    const DecodeResult result = decoder().decode(kSlice);
    ASSERT_TRUE(result.has_value()) << result.error();
    ASSERT_TRUE(result->has_value());
    // One accepted input at time 0: a refused attempt isn't in the list and didn't move the clock.
    EXPECT_EQ(transform().sample_times, (std::vector<LONGLONG>{0}));
    // The type set to get the input accepted serves the output too; it isn't negotiated a second
    // time.
    EXPECT_EQ(transform().set_subtypes.size(), 1u);

    // With nothing to offer the input stays refused.
    TearDown();
    SetUp();
    transform().input_needs_output_type = true;
    const DecodeResult refused = decoder().decode(kSlice);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "decode input");
}

// Only the packed layout with whole chroma pairs is kept as NV12; an odd size is converted here.
TEST_F(TransformDecoderTest, OddSizedNv12IsConvertedInTheDecoder) {
    // Three pixels wide, so a chroma row takes two pairs, 4 bytes against 3 of luma; nv12_of makes
    // 10 bytes.
    transform().offered = {{MFVideoFormat_NV12, 3, 2}};
    transform().script = {{S_OK, nv12_of(3, 2, 235, 128, 128)}};
    const DecodeResult result = decoder().decode(kSlice);
    ASSERT_TRUE(result.has_value()) << result.error();
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ((*result)->layout, PixelLayout::Bgra);
    EXPECT_EQ((*result)->pixels, rgb32_of(3, 2, 255, 255, 255, 255));
}

TEST_F(TransformDecoderTest, ShortOutput) {
    struct Case {
        const char* name;
        GUID subtype;
        std::size_t bytes;
        std::optional<std::string> error;  // nullopt: no picture, no error
    };
    // 4 x 2: NV12 needs 8 + 4 bytes, RGB32 needs 32.
    const Case cases[] = {
        {"nv12 one byte short", MFVideoFormat_NV12, 11, "nv12"},
        {"rgb32 one byte short", MFVideoFormat_RGB32, 31, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        transform().offered = {{c.subtype, 4, 2}};
        transform().script = {{S_OK, Bytes(c.bytes, 0x80)}};
        const DecodeResult result = decoder().decode(kSlice);
        // Short NV12 fails the call, with the text "nv12", while short RGB32 just gives no
        // picture.
        if (c.error) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), *c.error);
        } else {
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_FALSE(result->has_value());
        }
    }
}

TEST_F(TransformDecoderTest, OnlyTheFirstPictureOfACallIsUsed) {
    transform().offered = {{MFVideoFormat_RGB32, 4, 2}};
    // Both are on hand in one call; the byte values tell which one was returned.
    transform().script = {{S_OK, rgb32_of(4, 2, 1, 1, 1, 1)}, {S_OK, rgb32_of(4, 2, 2, 2, 2, 2)}};
    const DecodeResult result = decoder().decode(kSlice);
    ASSERT_TRUE(result.has_value() && result->has_value());
    EXPECT_EQ((*result)->pixels, rgb32_of(4, 2, 1, 1, 1, 1));
    EXPECT_EQ((*result)->pixels.size(), 32u);
}

TEST_F(TransformDecoderTest, PictureSizeSources) {
    // With width 0 the type has no frame size, so 64 x 32 can come from the SPS alone.
    transform().offered = {{MFVideoFormat_RGB32, 0, 0}};
    transform().script = {{S_OK, rgb32_of(64, 32, 0, 0, 0, 0)}};
    auto result = decoder().decode(kSps64x32);
    ASSERT_TRUE(result.has_value() && result->has_value());
    EXPECT_EQ(decoder().size(), (PictureSize{64, 32}));

    // An access unit without an SPS leaves the size alone.
    transform().script = {{S_OK, rgb32_of(64, 32, 0, 0, 0, 0)}};
    result = decoder().decode(kSlice);
    ASSERT_TRUE(result.has_value() && result->has_value());
    EXPECT_EQ(decoder().size(), (PictureSize{64, 32}));
}

// An NV12 frame whose every luma sample and chroma pair tells where it is.
Bytes nv12_gradient(std::uint32_t width, std::uint32_t height) {
    Bytes bytes;
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            bytes.push_back(static_cast<std::uint8_t>(16 + 8 * y + 2 * x));
        }
    }
    for (std::uint32_t y = 0; y < height / 2; ++y) {
        for (std::uint32_t x = 0; x < width / 2; ++x) {
            bytes.push_back(static_cast<std::uint8_t>(64 + 16 * y + 4 * x));   // Cb
            bytes.push_back(static_cast<std::uint8_t>(192 - 16 * y - 4 * x));  // Cr
        }
    }
    return bytes;
}

Bytes bgra_window(const Bytes& bgra, std::uint32_t width, const PictureArea& area) {
    Bytes window;
    for (std::uint32_t y = area.y; y < area.y + area.height; ++y) {
        const auto row = bgra.begin() + (std::ptrdiff_t{y} * width + area.x) * 4;
        window.insert(window.end(), row, row + std::ptrdiff_t{area.width} * 4);
    }
    return window;
}

// The transform names the part of its 8x6 frame to show (as Windows' decoder does for a
// cropped stream); only that part comes out, at its own size, with each pixel as it was in the
// frame. NV12 stays NV12 where the area is of whole chroma pairs.
TEST_F(TransformDecoderTest, DisplayApertureCropsThePicture) {
    struct Case {
        const char* name;
        GUID subtype;
        std::optional<PictureArea> aperture;
        PictureArea shown;
        PixelLayout layout;
    };
    const PictureArea whole{0, 0, 8, 6};
    const Case cases[] = {
        {"nv12, none named", MFVideoFormat_NV12, std::nullopt, whole, PixelLayout::Nv12},
        {"nv12, bottom and right",
         MFVideoFormat_NV12,
         PictureArea{0, 0, 6, 4},
         {0, 0, 6, 4},
         PixelLayout::Nv12},
        {"nv12, top and left",
         MFVideoFormat_NV12,
         PictureArea{2, 2, 6, 4},
         {2, 2, 6, 4},
         PixelLayout::Nv12},
        {"nv12, odd size",
         MFVideoFormat_NV12,
         PictureArea{2, 0, 5, 3},
         {2, 0, 5, 3},
         PixelLayout::Bgra},
        // An odd offset would split a chroma pair: the first column and row go.
        {"nv12, odd offset",
         MFVideoFormat_NV12,
         PictureArea{1, 1, 6, 4},
         {2, 2, 5, 3},
         PixelLayout::Bgra},
        {"rgb32, odd offset",
         MFVideoFormat_RGB32,
         PictureArea{1, 1, 6, 4},
         {1, 1, 6, 4},
         PixelLayout::Bgra},
        {"past the frame", MFVideoFormat_NV12, PictureArea{4, 0, 6, 4}, whole, PixelLayout::Nv12},
        {"empty", MFVideoFormat_NV12, PictureArea{0, 0, 0, 4}, whole, PixelLayout::Nv12},
    };
    const Bytes nv12 = nv12_gradient(8, 6);
    const Bytes bgra = nv12_to_bgra(nv12, 8, 6).value_or(Bytes{});
    ASSERT_EQ(bgra.size(), 8u * 6u * 4u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        const bool rgb32 = c.subtype == MFVideoFormat_RGB32;
        transform().offered = {{c.subtype, 8, 6, c.aperture}};
        for (int call = 0; call < 2; ++call) {  // the pool's pictures are cropped as well
            transform().script = {{S_OK, rgb32 ? bgra : nv12}};
            DecodeResult result = decoder().decode(kSlice);
            ASSERT_TRUE(result.has_value()) << result.error();
            ASSERT_TRUE(result->has_value());
            const DecodedFrame& picture = **result;
            EXPECT_EQ(picture.width, c.shown.width);
            EXPECT_EQ(picture.height, c.shown.height);
            EXPECT_EQ(picture.layout, c.layout);
            EXPECT_EQ(picture.pixels.size(),
                      picture_bytes(picture.layout, picture.width, picture.height));
            EXPECT_EQ(bgra_of(picture), bgra_window(bgra, 8, c.shown));
            EXPECT_EQ(decoder().size(), (PictureSize{c.shown.width, c.shown.height}));
            decoder().recycle(std::move((*result)->pixels));
        }
    }
}

// The host's screen changed size: the IDR that brings the new size goes to a fresh transform,
// the old one gets nothing more, and an SPS of the same size keeps the transform it has.
TEST(TransformDecoderRemake, NewPictureSizeGoesOnInAFreshTransform) {
    start_media_foundation();
    ASSERT_EQ(find_sps_size(kSps32x32), (PictureSize{32, 32}));
    auto* first = new ScriptedTransform;
    first->offered = {{MFVideoFormat_RGB32, 64, 32}};
    auto* second = new ScriptedTransform;
    second->offered = {{MFVideoFormat_RGB32, 32, 32}};
    second->script = {{S_OK, rgb32_of(32, 32, 4, 4, 4, 4)}};
    int made = 0;
    bool refuse = false;
    {
        MfH264Decoder decoder(ComPtr<IMFTransform>(first),
                              [&]() -> std::expected<ComPtr<IMFTransform>, std::string> {
                                  ++made;
                                  if (refuse) {
                                      return std::unexpected("no h264 decoder");
                                  }
                                  return ComPtr<IMFTransform>(second);
                              });
        for (const Bytes* unit : {&kSps64x32, &kSlice, &kSps64x32}) {
            first->script = {{S_OK, rgb32_of(64, 32, 1, 1, 1, 1)}};  // one picture a call
            const DecodeResult result = decoder.decode(*unit);
            ASSERT_TRUE(result.has_value() && result->has_value());
            EXPECT_EQ((*result)->width, 64u);
        }
        EXPECT_EQ(made, 0);

        const DecodeResult resized = decoder.decode(kSps32x32);
        ASSERT_TRUE(resized.has_value() && resized->has_value()) << resized.error();
        EXPECT_EQ(made, 1);
        EXPECT_EQ((*resized)->pixels, rgb32_of(32, 32, 4, 4, 4, 4));
        EXPECT_EQ(decoder.size(), (PictureSize{32, 32}));
        EXPECT_EQ(first->sample_times.size(), 3u);
        // The stream's clock goes on in the fresh transform.
        EXPECT_EQ(second->sample_times, (std::vector<LONGLONG>{3 * 333333}));

        // Without a fresh transform the change is an error the viewer reports.
        refuse = true;
        const DecodeResult refused = decoder.decode(kSps64x32);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), "a decoder for the new picture size: no h264 decoder");
    }
    first->Release();
    second->Release();
}

TEST_F(TransformDecoderTest, SizeFromTheCurrentTypeWhenNothingElseGaveOne) {
    // The offered type has no frame size; the current type learns one later (as a decoder's
    // does once it has parsed the stream).
    transform().offered = {{MFVideoFormat_RGB32, 0, 0}};
    // No script yet: the call sets the output type and gives no picture. The type must exist
    // before the next lines can edit it.
    ASSERT_TRUE(decoder().decode(kSlice).has_value());
    ComPtr<IMFMediaType> current;
    // Hands out the object the transform itself keeps, so the size set on it below is what the
    // decoder reads next time.
    ASSERT_HRESULT_SUCCEEDED(transform().GetOutputCurrentType(0, &current));
    current->SetUINT64(MF_MT_FRAME_SIZE, (UINT64{4} << 32) | 2);

    transform().script = {{S_OK, rgb32_of(4, 2, 5, 6, 7, 8)}};
    const DecodeResult result = decoder().decode(kSlice);
    ASSERT_TRUE(result.has_value() && result->has_value());
    EXPECT_EQ(decoder().size(), (PictureSize{4, 2}));
}

TEST_F(TransformDecoderTest, UnknownSizeGivesNoPicture) {
    transform().offered = {{MFVideoFormat_RGB32, 0, 0}};
    transform().script = {{S_OK, rgb32_of(4, 2, 5, 6, 7, 8)}};
    // Neither the access unit nor the output type gives a size here. That is no error: the call
    // succeeds without a picture.
    const DecodeResult result = decoder().decode(kSlice);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_FALSE(result->has_value());
}

TEST_F(TransformDecoderTest, HugeSizeFromTheStreamDoesNotCrash) {
    // pic_width_in_mbs_minus1 and pic_height_in_map_units_minus1 of 65535: 1048576 x 1048576,
    // whose RGB32 byte count does not fit in 32 bits.
    const Bytes huge_sps = {0x00, 0x00, 0x00, 0x01, 0x67, 0x42, 0x00, 0x0a, 0xf4,
                            0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x40, 0x00, 0x20};
    // No frame size in the type, so the SPS is the one source of a size.
    transform().offered = {{MFVideoFormat_RGB32, 0, 0}};
    // 32 bytes come, while 2^20 x 2^20 x 4 is 2^42. Cut to 32 bits that product is 0, which even
    // this short output would seem to satisfy.
    transform().script = {{S_OK, rgb32_of(4, 2, 0, 0, 0, 0)}};
    const DecodeResult result = decoder().decode(huge_sps);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_FALSE(result->has_value());
}

TEST_F(TransformDecoderTest, SampleTimesCountThirtiethsOfASecond) {
    transform().offered = {{MFVideoFormat_NV12, 4, 2}};
    // No script, so no pictures come; the time moves on with the input, not with the output.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(decoder().decode(kSlice).has_value());
    }
    // Media Foundation counts in units of 100 ns: 10000000 / 30 is 333333, rounded down. The
    // rounded step is added up, so the next time is 999999 and not 1000000.
    EXPECT_EQ(transform().sample_times, (std::vector<LONGLONG>{0, 333333, 666666}));
    EXPECT_EQ(transform().sample_durations, (std::vector<LONGLONG>{333333, 333333, 333333}));
    EXPECT_EQ(decoder().next_sample_time(), 999999);
}

TEST_F(TransformDecoderTest, OwnOutputBuffersFollowTheStreamInfo) {
    struct Case {
        DWORD size;
        DWORD alignment;
        DWORD expected_max_length;
    };
    // The expected length is size plus alignment, as in 1000 + 64 = 1064. The defaults step in for
    // a size of 0 and for an alignment that is 0 or not a power of two: 1000 with 48 gives 1000 +
    // 16 = 1016. An alignment of 1 is a power of two and stays.
    const Case cases[] = {
        {0, 0, 0x200000 + 16},  // no size asked: 2 MiB; no alignment: 16
        {1000, 64, 1064},
        {1000, 48, 1016},  // not a power of two: 16
        {1000, 1, 1001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " aligned " << c.alignment);
        TearDown();
        SetUp();
        transform().offered = {{MFVideoFormat_NV12, 4, 2}};
        transform().stream_info.cbSize = c.size;
        transform().stream_info.cbAlignment = c.alignment;
        // The empty script gives no picture, but the buffer is noted before that.
        ASSERT_TRUE(decoder().decode(kSlice).has_value());
        ASSERT_FALSE(transform().output_buffer_sizes.empty());
        EXPECT_EQ(transform().output_buffer_sizes.front(), c.expected_max_length);
    }
}

TEST_F(TransformDecoderTest, SamplesHandedOutByTheTransformAreReadAndReleased) {
    transform().offered = {{MFVideoFormat_NV12, 4, 2}};
    transform().stream_info.dwFlags = MFT_OUTPUT_STREAM_PROVIDES_SAMPLES;
    transform().script = {{S_OK, nv12_of(4, 2, 16, 128, 128)}};

    const DecodeResult result = decoder().decode(kSlice);
    ASSERT_TRUE(result.has_value() && result->has_value());
    EXPECT_EQ(bgra_of(**result), rgb32_of(4, 2, 0, 0, 0, 255));
    EXPECT_TRUE(transform().output_buffer_sizes.empty());  // no sample of our own was passed
    ASSERT_EQ(transform().handed_out.size(), 1u);
    // The one reference left is that of handed_out, so the decoder dropped the one it was given,
    // even though the picture it returned is still alive.
    EXPECT_EQ(reference_count(transform().handed_out.front().Get()), 1u);
}

}  // namespace
}  // namespace kestrum::codec
