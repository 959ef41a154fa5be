// The Media Foundation decoder on real H.264 streams (made by scripts/make-test-streams.sh,
// found through KESTRUM_TESTDATA).

#include <mfapi.h>
#include <mferror.h>
#include <mftransform.h>
#include <wrl/client.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "codec/annexb.hpp"
#include "codec/h264_win.hpp"

namespace kestrum::codec {
namespace {

using Microsoft::WRL::ComPtr;
using testing::Bytes;

// Passes every call through to the system's transform and keeps the results of ProcessOutput.
class RecordingTransform final : public IMFTransform {
  public:
    explicit RecordingTransform(ComPtr<IMFTransform> inner) : inner_(std::move(inner)) {}

    // One entry per ProcessOutput call, failures included, in call order. A test clears it before
    // a decode, so that what is found afterwards belongs to that decode alone.
    std::vector<HRESULT> output_results;

    // The two interfaces answered here keep a caller on the wrapper, so its ProcessOutput calls
    // are recorded. Other interfaces come straight from the inner object and count their
    // references there.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (iid == __uuidof(IUnknown) || iid == __uuidof(IMFTransform)) {
            *out = static_cast<IMFTransform*>(this);
            AddRef();
            return S_OK;
        }
        return inner_->QueryInterface(iid, out);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        // Copied first because the delete below takes references_ with it.
        const ULONG left = --references_;
        if (left == 0) {
            delete this;
        }
        return left;
    }

    HRESULT STDMETHODCALLTYPE ProcessOutput(DWORD flags, DWORD count,
                                            MFT_OUTPUT_DATA_BUFFER* buffers,
                                            DWORD* status) override {
        const HRESULT result = inner_->ProcessOutput(flags, count, buffers, status);
        output_results.push_back(result);
        return result;
    }

    HRESULT STDMETHODCALLTYPE GetStreamLimits(DWORD* a, DWORD* b, DWORD* c, DWORD* d) override {
        return inner_->GetStreamLimits(a, b, c, d);
    }
    HRESULT STDMETHODCALLTYPE GetStreamCount(DWORD* a, DWORD* b) override {
        return inner_->GetStreamCount(a, b);
    }
    HRESULT STDMETHODCALLTYPE GetStreamIDs(DWORD a, DWORD* b, DWORD c, DWORD* d) override {
        return inner_->GetStreamIDs(a, b, c, d);
    }
    HRESULT STDMETHODCALLTYPE GetInputStreamInfo(DWORD id, MFT_INPUT_STREAM_INFO* info) override {
        return inner_->GetInputStreamInfo(id, info);
    }
    HRESULT STDMETHODCALLTYPE GetOutputStreamInfo(DWORD id, MFT_OUTPUT_STREAM_INFO* info) override {
        return inner_->GetOutputStreamInfo(id, info);
    }
    HRESULT STDMETHODCALLTYPE GetAttributes(IMFAttributes** attributes) override {
        return inner_->GetAttributes(attributes);
    }
    HRESULT STDMETHODCALLTYPE GetInputStreamAttributes(DWORD id, IMFAttributes** a) override {
        return inner_->GetInputStreamAttributes(id, a);
    }
    HRESULT STDMETHODCALLTYPE GetOutputStreamAttributes(DWORD id, IMFAttributes** a) override {
        return inner_->GetOutputStreamAttributes(id, a);
    }
    HRESULT STDMETHODCALLTYPE DeleteInputStream(DWORD id) override {
        return inner_->DeleteInputStream(id);
    }
    HRESULT STDMETHODCALLTYPE AddInputStreams(DWORD count, DWORD* ids) override {
        return inner_->AddInputStreams(count, ids);
    }
    HRESULT STDMETHODCALLTYPE GetInputAvailableType(DWORD id, DWORD index,
                                                    IMFMediaType** type) override {
        return inner_->GetInputAvailableType(id, index, type);
    }
    HRESULT STDMETHODCALLTYPE GetOutputAvailableType(DWORD id, DWORD index,
                                                     IMFMediaType** type) override {
        return inner_->GetOutputAvailableType(id, index, type);
    }
    HRESULT STDMETHODCALLTYPE SetInputType(DWORD id, IMFMediaType* type, DWORD flags) override {
        return inner_->SetInputType(id, type, flags);
    }
    HRESULT STDMETHODCALLTYPE SetOutputType(DWORD id, IMFMediaType* type, DWORD flags) override {
        return inner_->SetOutputType(id, type, flags);
    }
    HRESULT STDMETHODCALLTYPE GetInputCurrentType(DWORD id, IMFMediaType** type) override {
        return inner_->GetInputCurrentType(id, type);
    }
    HRESULT STDMETHODCALLTYPE GetOutputCurrentType(DWORD id, IMFMediaType** type) override {
        return inner_->GetOutputCurrentType(id, type);
    }
    HRESULT STDMETHODCALLTYPE GetInputStatus(DWORD id, DWORD* flags) override {
        return inner_->GetInputStatus(id, flags);
    }
    HRESULT STDMETHODCALLTYPE GetOutputStatus(DWORD* flags) override {
        return inner_->GetOutputStatus(flags);
    }
    HRESULT STDMETHODCALLTYPE SetOutputBounds(LONGLONG lower, LONGLONG upper) override {
        return inner_->SetOutputBounds(lower, upper);
    }
    HRESULT STDMETHODCALLTYPE ProcessEvent(DWORD id, IMFMediaEvent* event) override {
        return inner_->ProcessEvent(id, event);
    }
    HRESULT STDMETHODCALLTYPE ProcessMessage(MFT_MESSAGE_TYPE message, ULONG_PTR param) override {
        return inner_->ProcessMessage(message, param);
    }
    HRESULT STDMETHODCALLTYPE ProcessInput(DWORD id, IMFSample* sample, DWORD flags) override {
        return inner_->ProcessInput(id, sample, flags);
    }

  private:
    // Starts at 1 for whoever called new. make_recorded_decoder hands that reference to a ComPtr,
    // and the last Release deletes the wrapper and with it the hold on inner_.
    ULONG references_ = 1;
    ComPtr<IMFTransform> inner_;
};

// Expands to statements in the caller's scope: for the name units it declares units_loaded, which
// owns the data, and units, a reference into it that is valid until the scope ends. GTEST_SKIP
// returns from the function, so this belongs in a test body or another void function. The call
// supplies the last semicolon.
#define LOAD_STREAM_OR_SKIP(var, name)                                                    \
    const auto var##_loaded = testing::load_stream(name);                                 \
    if (!var##_loaded) {                                                                  \
        GTEST_SKIP() << (name) << " not found: run scripts/make-test-streams.sh DIR and " \
                     << "set KESTRUM_TESTDATA=DIR";                                       \
    }                                                                                     \
    const std::vector<Bytes>& var = *var##_loaded

struct Rgb {
    int r;
    int g;
    int b;
};

// Needs a frame already in BGRA with rows packed at width * 4 bytes, and x and y inside it;
// nothing is checked. For x 22, y 60 in a frame 320 wide the pixel starts at (60 * 320 + 22) * 4 =
// 76888, with blue there and red two bytes on at 76890.
Rgb pixel_at(const DecodedFrame& frame, std::uint32_t x, std::uint32_t y) {
    const std::size_t at = (std::size_t{y} * frame.width + x) * 4;
    return {frame.pixels[at + 2], frame.pixels[at + 1], frame.pixels[at]};
}

void expect_near(const Rgb& actual, const Rgb& expected, int tolerance) {
    EXPECT_NEAR(actual.r, expected.r, tolerance);
    EXPECT_NEAR(actual.g, expected.g, tolerance);
    EXPECT_NEAR(actual.b, expected.b, tolerance);
}

// Emulation prevention: an SPS is read and written as its raw bit string.
Bytes unescape(ByteView escaped) {
    // 00 00 03 01 becomes 00 00 01: a 3 after two zeros is dropped. A BitReader run over the
    // escaped bytes would take that 3 for eight bits of data.
    Bytes raw;
    int zeros = 0;
    for (const std::uint8_t byte : escaped) {
        if (zeros >= 2 && byte == 3) {
            zeros = 0;
            continue;
        }
        zeros = byte == 0 ? zeros + 1 : 0;
        raw.push_back(byte);
    }
    return raw;
}

// The inverse of unescape: a byte of 0 to 3 after two zeros gets a 3 in front, so the payload
// can't imitate a start code. Four zeros become 00 00 03 00 00.
Bytes escape(ByteView raw) {
    Bytes escaped;
    int zeros = 0;
    for (const std::uint8_t byte : raw) {
        if (zeros >= 2 && byte <= 3) {
            escaped.push_back(3);
            // Reset before the next line, which counts the current byte as the first of a new run
            // if it is 0.
            zeros = 0;
        }
        zeros = byte == 0 ? zeros + 1 : 0;
        escaped.push_back(byte);
    }
    return escaped;
}

// Reads from the most significant bit of a byte down. It holds a view, so the bytes must outlive
// it, and bit() checks no bounds: the caller has to know where the data ends.
class BitReader {
  public:
    explicit BitReader(ByteView bytes) : bytes_(bytes) {}
    bool done() const { return at_ >= bytes_.size() * 8; }
    std::size_t position() const { return at_; }
    std::uint32_t bit() {
        const std::uint32_t value = (bytes_[at_ / 8] >> (7 - at_ % 8)) & 1;
        ++at_;
        return value;
    }
    // The first bit read ends up highest. A count of 0 reads nothing and gives 0, which ue()
    // relies on; more than 32 would push the first bits out.
    std::uint32_t bits(int count) {
        std::uint32_t value = 0;
        while (count-- > 0) {
            value = (value << 1) | bit();
        }
        return value;
    }
    // Unsigned Exp-Golomb code: the zeros in front tell how many bits follow the first 1. For
    // 00101 the loop counts 2 zeros and swallows the 1, bits(2) gives 1, and (4 | 1) - 1 = 4. A
    // lone 1 is 0. A 1 bit must lie ahead, since nothing else ends the loop.
    std::uint32_t ue() {
        int zeros = 0;
        while (bit() == 0) {
            ++zeros;
        }
        return ((1u << zeros) | bits(zeros)) - 1;
    }

  private:
    ByteView bytes_;
    std::size_t at_ = 0;
};

class BitWriter {
  public:
    void bit(std::uint32_t value) {
        // A zeroed byte is added at every eighth bit, so back() exists before it is written and
        // setting a bit needs just an OR.
        if (count_ % 8 == 0) {
            bytes_.push_back(0);
        }
        bytes_.back() |= static_cast<std::uint8_t>((value & 1) << (7 - count_ % 8));
        ++count_;
    }
    void bits(std::uint32_t value, int count) {
        while (count-- > 0) {
            // count is already one lower here, so the shifts for 3 bits are 2, 1, 0; bit() masks
            // off the rest.
            bit(value >> count);
        }
    }
    void ue(std::uint32_t value) {
        // Holds value + 1, written with as many zeros in front as bits follow its highest 1. A
        // value of 4 gives 5 and length 2, so 00 and then 101.
        const std::uint64_t coded = std::uint64_t{value} + 1;
        int length = 0;
        while ((coded >> length) > 1) {
            ++length;
        }
        bits(0, length);
        bits(static_cast<std::uint32_t>(coded), length + 1);
    }
    // Signed values interleave: 1 becomes 1, -1 becomes 2, and the -8 written below becomes 16,
    // coded in nine bits as 000010001.
    void se(std::int32_t value) { ue(value > 0 ? 2 * value - 1 : -2 * value); }
    Bytes finish() {
        bit(1);  // rbsp stop bit; the rest of the byte stays 0
        // The bytes are moved out while count_ stays, so nothing may be written after this.
        return std::move(bytes_);
    }

  private:
    Bytes bytes_;
    std::size_t count_ = 0;
};

// Rewrites a High profile SPS (the bytes after its NAL header, escaped) without scaling
// lists into one that signals them: list 0 present and set to the default matrix, the rest
// falling back. A stream whose PPS carries the default (JVT) matrices decodes the same.
Bytes with_sps_scaling_lists(ByteView escaped_sps) {
    const Bytes raw = unescape(escaped_sps);
    // Skips the zero padding from the end; last_one is one past the bit under test. With three
    // bytes ending in 0x80 it goes from 24 down to 17, and the decrement after the loop gives 16,
    // the index of the stop bit.
    std::size_t last_one = raw.size() * 8;
    while (last_one > 0 && ((raw[(last_one - 1) / 8] >> (7 - (last_one - 1) % 8)) & 1) == 0) {
        --last_one;
    }
    --last_one;  // the stop bit itself

    BitReader in(raw);
    BitWriter out;
    const std::uint32_t profile = in.bits(8);
    // This check records a failure but doesn't stop the rewriting. A Baseline SPS, for one, has no
    // chroma format or bit depths here, so the fields below would be misread.
    EXPECT_EQ(profile, 100u);
    out.bits(profile, 8);
    out.bits(in.bits(16), 16);  // constraint flags, level
    out.ue(in.ue());            // seq_parameter_set_id
    const std::uint32_t chroma_format = in.ue();
    // With 4:4:4 (value 3) a further flag would follow this field, and there would be 12 lists
    // instead of 8.
    EXPECT_EQ(chroma_format, 1u);
    out.ue(chroma_format);
    out.ue(in.ue());          // bit_depth_luma_minus8
    out.ue(in.ue());          // bit_depth_chroma_minus8
    out.bit(in.bit());        // transform bypass
    // Read but not copied: the 1 below takes its place. Were it already 1, list data would follow
    // here and be taken for the next fields.
    EXPECT_EQ(in.bit(), 0u);  // no scaling matrix yet
    out.bit(1);               // seq_scaling_matrix_present_flag
    out.bit(1);               // list 0 present...
    // The first scale is predicted from 8, so a delta of -8 gives 0, which stands for the default
    // matrix; no further deltas follow for this list.
    out.se(-8);               // ...next scale 0 at once: the default matrix
    out.bits(0, 7);           // lists 1 to 7 fall back
    // The 18 bits just written replace one, so the rest sits 17 bits later and has to be copied
    // bit by bit. The old stop bit is left out because finish() writes a new one.
    while (in.position() < last_one) {
        out.bit(in.bit());
    }
    // The shifted bits form new byte values, so the places that need escaping are worked out anew.
    return escape(out.finish());
}

// The stream with each SPS passed through `rewrite`.
template <typename Rewrite>
std::vector<Bytes> with_rewritten_sps(const std::vector<Bytes>& units, Rewrite rewrite) {
    std::vector<Bytes> rewritten;
    for (const Bytes& unit : units) {
        Bytes out;
        for (const testing::NalUnit& nal : testing::split_nal_units(unit)) {
            const std::size_t header = nal.start + (unit[nal.start + 2] == 1 ? 3 : 4);
            out.insert(out.end(), unit.begin() + nal.start, unit.begin() + header + 1);
            const ByteView payload(unit.data() + header + 1, nal.end - header - 1);
            if (nal.type == 7) {
                const Bytes sps = rewrite(payload);
                out.insert(out.end(), sps.begin(), sps.end());
            } else {
                out.insert(out.end(), payload.begin(), payload.end());
            }
        }
        rewritten.push_back(std::move(out));
    }
    return rewritten;
}

// The stream with its SPS rewritten by with_sps_scaling_lists.
std::vector<Bytes> with_scaling_lists_in_sps(const std::vector<Bytes>& units) {
    return with_rewritten_sps(units, with_sps_scaling_lists);
}

using Crop = std::array<std::uint32_t, 4>;  // left, right, top, bottom, in 2-sample units

// Rewrites the cropping of a 4:2:0 SPS (the bytes after its NAL header, escaped) without
// scaling lists; the fields before and after it stay as they were.
Bytes with_sps_crop(ByteView escaped_sps, const Crop& crop) {
    const Bytes raw = unescape(escaped_sps);
    std::size_t last_one = raw.size() * 8;
    while (last_one > 0 && ((raw[(last_one - 1) / 8] >> (7 - (last_one - 1) % 8)) & 1) == 0) {
        --last_one;
    }
    --last_one;  // the stop bit itself

    BitReader in(raw);
    BitWriter out;
    const auto copy_bits = [&](int count) { out.bits(in.bits(count), count); };
    const auto copy_ue = [&] { out.ue(in.ue()); };
    const std::uint32_t profile = in.bits(8);
    out.bits(profile, 8);
    copy_bits(16);  // constraint flags, level
    copy_ue();      // seq_parameter_set_id
    if (profile == 100) {
        const std::uint32_t chroma_format = in.ue();
        EXPECT_EQ(chroma_format, 1u);
        out.ue(chroma_format);
        copy_ue();  // bit depths
        copy_ue();
        copy_bits(1);             // transform bypass
        EXPECT_EQ(in.bit(), 0u);  // no scaling matrix
        out.bit(0);
    } else {
        EXPECT_EQ(profile, 66u);
    }
    copy_ue();  // log2_max_frame_num_minus4
    const std::uint32_t poc_type = in.ue();
    out.ue(poc_type);
    EXPECT_NE(poc_type, 1u);
    if (poc_type == 0) {
        copy_ue();
    }
    copy_ue();     // max_num_ref_frames
    copy_bits(1);  // gaps allowed
    copy_ue();     // width
    copy_ue();     // height
    const std::uint32_t frame_mbs_only = in.bit();
    EXPECT_EQ(frame_mbs_only, 1u);
    out.bit(frame_mbs_only);
    copy_bits(1);  // direct_8x8_inference
    if (in.bit() == 1) {
        for (int side = 0; side < 4; ++side) {
            in.ue();
        }
    }
    out.bit(1);
    for (const std::uint32_t side : crop) {
        out.ue(side);
    }
    while (in.position() < last_one) {
        out.bit(in.bit());
    }
    return escape(out.finish());
}

// The system decoder wrapped so that its ProcessOutput results can be read per call.
struct RecordedDecoder {
    RecordingTransform* recorder = nullptr;  // owned through decoder
    std::optional<MfH264Decoder> decoder;
};

RecordedDecoder make_recorded_decoder() {
    start_media_foundation();
    RecordedDecoder made;
    auto found = find_h264_transform();
    EXPECT_TRUE(found.has_value()) << (found ? "" : found.error());
    // The check above can't be a fatal one, as ASSERT needs a void function; hence the explicit
    // return. The caller has to test decoder.
    if (!found) {
        return made;
    }
    made.recorder = new RecordingTransform(*found);
    // The new wrapper already counts one reference. Writing it through GetAddressOf takes that one
    // over; assigning it to the ComPtr would add a second that nobody releases.
    ComPtr<IMFTransform> wrapped;
    *wrapped.GetAddressOf() = made.recorder;
    const auto configured = configure_h264_transform(*wrapped.Get());
    EXPECT_TRUE(configured.has_value()) << (configured ? "" : configured.error());
    made.decoder.emplace(std::move(wrapped));
    return made;
}

// Feeds the stream `rounds` times over (the system decoder may hold back its first pictures
// for more access units than a short stream has) and keeps every picture.
std::vector<DecodedFrame> decode_all(H264Decoder& decoder, const std::vector<Bytes>& units,
                                     int rounds = 1) {
    std::vector<DecodedFrame> pictures;
    for (int round = 0; round < rounds; ++round) {
        for (const Bytes& unit : units) {
            DecodeResult result = decoder.decode(unit);
            EXPECT_TRUE(result.has_value()) << result.error();
            // Two levels: the call may have failed, or have succeeded without a picture.
            if (result && *result) {
                // Checked as they are shown: NV12 pictures converted.
                DecodedFrame& picture = **result;
                // A picture that can't be converted is kept as it came, with its own layout.
                if (auto bgra = bgra_copy(picture.view())) {
                    picture.pixels = std::move(*bgra);
                    picture.layout = PixelLayout::Bgra;
                }
                pictures.push_back(std::move(picture));
            }
        }
    }
    return pictures;
}

TEST(H264StreamTest, ColourBarsComeOutAtTheStreamSize) {
    LOAD_STREAM_OR_SKIP(units, "bars-320x240-baseline.h264");
    auto decoder = H264Decoder::create();
    ASSERT_TRUE(decoder.has_value()) << decoder.error();

    const std::vector<DecodedFrame> pictures = decode_all(**decoder, units);
    // Also keeps the loop below from passing on an empty list.
    ASSERT_GE(pictures.size(), 10u);
    EXPECT_EQ((*decoder)->size(), (PictureSize{320, 240}));

    // The seven 75% bars of the upper two thirds, sampled in the middle of each bar.
    const Rgb bars[] = {{191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
                        {191, 0, 191},   {191, 0, 0},   {0, 0, 191}};
    for (const DecodedFrame& picture : pictures) {
        ASSERT_EQ(picture.width, 320u);
        ASSERT_EQ(picture.height, 240u);
        ASSERT_EQ(picture.pixels.size(), 320u * 240u * 4u);
        for (std::uint32_t bar = 0; bar < 7; ++bar) {
            SCOPED_TRACE(::testing::Message() << "bar " << bar);
            // The middle of bar n is (2n + 1) / 14 of the width: x 22 for bar 0, x 297 for bar 6.
            // Row 60 lies well inside the upper two thirds, which end at row 160.
            expect_near(pixel_at(picture, (2 * bar + 1) * 320 / 14, 60), bars[bar], 16);
        }
        for (std::size_t i = 3; i < picture.pixels.size(); i += 4) {
            ASSERT_EQ(picture.pixels[i], 255);
        }
    }
}

TEST(H264StreamTest, StreamChangeStillReturnsThePictureOfThatCall) {
    LOAD_STREAM_OR_SKIP(units, "bars-320x240-baseline.h264");
    RecordedDecoder recorded = make_recorded_decoder();
    ASSERT_TRUE(recorded.decoder.has_value());

    int calls_with_change = 0;
    for (const Bytes& unit : units) {
        recorded.recorder->output_results.clear();
        const DecodeResult result = recorded.decoder->decode(unit);
        ASSERT_TRUE(result.has_value()) << result.error();
        const auto& results = recorded.recorder->output_results;
        if (std::find(results.begin(), results.end(), MF_E_TRANSFORM_STREAM_CHANGE) !=
            results.end()) {
            ++calls_with_change;
            ASSERT_TRUE(result->has_value()) << "the call that saw the stream change";
            EXPECT_EQ((*result)->width, 320u);
            EXPECT_EQ((*result)->height, 240u);
        }
    }
    // Without this the test would pass on a stream in which no change was seen.
    EXPECT_GE(calls_with_change, 1);
    EXPECT_TRUE(recorded.decoder->output_configured());
}

// A host whose screen changes size sends an IDR with new parameter sets, from which the
// pictures come out at the new size. Wine's transform fails every output after such a change
// in its own stream, even one of the cropping alone. The second part goes in twice, in case the
// system decoder holds pictures back.
TEST(H264StreamTest, PicturesFollowTheStreamToItsNewParameterSets) {
    // At the size shown, the cropping applied: 640x360 is coded as 640x368, and 320x234 as
    // 320x240.
    const struct {
        const char* stream;
        PictureSize old_size, new_size;
    } cases[] = {{"size-change.h264", {320, 240}, {640, 360}},
                 {"crop-change.h264", {320, 240}, {320, 234}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stream);
        LOAD_STREAM_OR_SKIP(units, c.stream);
        ASSERT_EQ(units.size(), 30u);
        const auto old_geometry = find_sps_geometry(units[0]);
        const auto new_geometry = find_sps_geometry(units[15]);
        ASSERT_TRUE(old_geometry && new_geometry);
        ASSERT_NE(*old_geometry, *new_geometry);
        const PictureArea old_area = cropped_area(*old_geometry, old_geometry->coded);
        const PictureArea new_area = cropped_area(*new_geometry, new_geometry->coded);
        ASSERT_EQ((PictureSize{old_area.width, old_area.height}), c.old_size);
        ASSERT_EQ((PictureSize{new_area.width, new_area.height}), c.new_size);
        auto decoder = H264Decoder::create();
        ASSERT_TRUE(decoder.has_value()) << decoder.error();

        std::vector<Bytes> stream = units;
        stream.insert(stream.end(), units.begin() + 15, units.end());
        std::vector<PictureSize> sizes;  // of the pictures, in the order they came
        std::size_t after_the_change = 0;
        for (std::size_t i = 0; i < stream.size(); ++i) {
            SCOPED_TRACE(::testing::Message() << "unit " << i);
            DecodeResult result = (*decoder)->decode(stream[i]);
            ASSERT_TRUE(result.has_value()) << result.error();
            if (*result) {
                const DecodedFrame& picture = **result;
                ASSERT_EQ(picture.pixels.size(),
                          picture_bytes(picture.layout, picture.width, picture.height));
                sizes.push_back({picture.width, picture.height});
                after_the_change += i >= 15 ? 1 : 0;
            }
        }
        // The old size's pictures, then the new size's, and nothing between or after them.
        const auto first_new = std::find(sizes.begin(), sizes.end(), c.new_size);
        ASSERT_NE(first_new, sizes.end());
        EXPECT_TRUE(std::all_of(sizes.begin(), first_new,
                                [&](PictureSize size) { return size == c.old_size; }));
        EXPECT_TRUE(std::all_of(first_new, sizes.end(),
                                [&](PictureSize size) { return size == c.new_size; }));
        EXPECT_GE(after_the_change, 10u);  // of 30 units; Wine holds some 14 back at first
        EXPECT_EQ((*decoder)->size(), c.new_size);
    }
}

TEST(H264StreamTest, ScalingListsInTheSpsLeaveTheSizeToTheOutputType) {
    // The encoder puts its matrices into the PPS; moving the signalling into the SPS gives a
    // stream whose SPS yields no size.
    LOAD_STREAM_OR_SKIP(original, "bars-320x240-cqm.h264");
    ASSERT_FALSE(original.empty());
    const std::vector<Bytes> units = with_scaling_lists_in_sps(original);
    // The size is found before the rewriting and gone after it, so the sizes checked below can't
    // come from the SPS.
    ASSERT_EQ(find_sps_size(original.front()), (PictureSize{320, 240}));
    ASSERT_FALSE(find_sps_size(units.front()).has_value());

    auto decoder = H264Decoder::create();
    ASSERT_TRUE(decoder.has_value()) << decoder.error();
    const std::vector<DecodedFrame> pictures = decode_all(**decoder, units, 3);
    ASSERT_FALSE(pictures.empty());
    for (const DecodedFrame& picture : pictures) {
        ASSERT_EQ(picture.width, 320u);
        ASSERT_EQ(picture.height, 240u);
        expect_near(pixel_at(picture, 320 / 14, 60), {191, 191, 191}, 16);
        expect_near(pixel_at(picture, 11 * 320 / 14, 60), {191, 0, 0}, 16);
    }
    EXPECT_EQ((*decoder)->size(), (PictureSize{320, 240}));
}

// The picture of a cropped stream is the part of the coded frame its SPS leaves: compared with
// the same stream told to show its whole frame, every picture is that frame's window, pixel
// for pixel but for one pair of rows (Wine's decoder converts its pictures in bands of their
// height, and the rows at a band's edge may come out a little different). The host's 1920x1080
// (8 of 1088 rows cropped at the bottom) and a crop on every side. Wine's decoder crops by
// itself and names the rest of its frame in the display aperture; it leaves a left crop that
// does not keep its rows aligned in memory (one of 16 columns, say) uncropped, so the left crop
// here is of 64.
TEST(H264StreamTest, CroppedStreamComesOutAtItsShownSize) {
    const struct {
        const char* stream;
        std::optional<Crop> crop;  // the stream's own when not given
        PictureArea shown;
    } cases[] = {
        {"moving-1920x1080-high.h264", std::nullopt, {0, 0, 1920, 1080}},
        {"bars-320x240-baseline.h264", Crop{32, 2, 30, 6}, {64, 60, 252, 168}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stream);
        LOAD_STREAM_OR_SKIP(original, c.stream);
        const std::vector<Bytes> uncropped = with_rewritten_sps(original, [](ByteView sps) {
            return with_sps_crop(sps, Crop{0, 0, 0, 0});
        });
        const std::vector<Bytes> cropped =
            c.crop ? with_rewritten_sps(original,
                                        [&](ByteView sps) { return with_sps_crop(sps, *c.crop); })
                   : original;
        const auto geometry = find_sps_geometry(cropped.front());
        ASSERT_TRUE(geometry.has_value());
        ASSERT_EQ(cropped_area(*geometry, geometry->coded), c.shown);

        auto whole_decoder = H264Decoder::create();
        auto cropped_decoder = H264Decoder::create();
        ASSERT_TRUE(whole_decoder.has_value()) << whole_decoder.error();
        ASSERT_TRUE(cropped_decoder.has_value()) << cropped_decoder.error();
        const std::vector<DecodedFrame> frames = decode_all(**whole_decoder, uncropped);
        const std::vector<DecodedFrame> pictures = decode_all(**cropped_decoder, cropped);
        ASSERT_FALSE(pictures.empty());
        ASSERT_EQ(pictures.size(), frames.size());
        EXPECT_EQ((*cropped_decoder)->size(), (PictureSize{c.shown.width, c.shown.height}));
        for (std::size_t i = 0; i < pictures.size(); ++i) {
            SCOPED_TRACE(::testing::Message() << "picture " << i);
            const DecodedFrame& frame = frames[i];
            const DecodedFrame& picture = pictures[i];
            ASSERT_EQ(frame.width, geometry->coded.width);
            ASSERT_EQ(frame.height, geometry->coded.height);
            ASSERT_EQ(picture.width, c.shown.width);
            ASSERT_EQ(picture.height, c.shown.height);
            ASSERT_EQ(picture.pixels.size(), std::size_t{picture.width} * picture.height * 4);
            std::uint32_t rows_differing = 0;
            for (std::uint32_t y = 0; y < picture.height; ++y) {
                const auto row = frame.pixels.begin() +
                                 (std::ptrdiff_t{c.shown.y + y} * frame.width + c.shown.x) * 4;
                rows_differing +=
                    !std::equal(row, row + std::ptrdiff_t{picture.width} * 4,
                                picture.pixels.begin() + std::ptrdiff_t{y} * picture.width * 4);
            }
            EXPECT_LE(rows_differing, 2u);
        }
    }

    // The host's stream shows its own test pattern: the colour bars down the upper half
    // (moving shapes cross some rows).
    LOAD_STREAM_OR_SKIP(units, "moving-1920x1080-high.h264");
    auto decoder = H264Decoder::create();
    ASSERT_TRUE(decoder.has_value()) << decoder.error();
    const std::vector<DecodedFrame> pictures = decode_all(**decoder, units);
    ASSERT_FALSE(pictures.empty());
    for (const DecodedFrame& picture : pictures) {
        ASSERT_EQ(picture.width, 1920u);
        ASSERT_EQ(picture.height, 1080u);
        const struct {
            std::uint32_t x;
            Rgb colour;
        } bars[] = {{160, {255, 0, 0}}, {480, {0, 255, 0}}, {1120, {0, 0, 255}}};
        for (const auto& bar : bars) {
            int matching = 0;
            int rows = 0;
            for (std::uint32_t y = 20; y < 520; y += 20, ++rows) {
                const Rgb seen = pixel_at(picture, bar.x, y);
                matching += std::abs(seen.r - bar.colour.r) < 48 &&
                            std::abs(seen.g - bar.colour.g) < 48 &&
                            std::abs(seen.b - bar.colour.b) < 48;
            }
            EXPECT_GE(matching, rows * 3 / 4) << "bar at x " << bar.x;
        }
    }
}

// The viewer makes each session's decoder on a thread of its own, which ends with the session.
// A decoder made after the first one's thread has ended must work as well as the first.
TEST(H264StreamTest, DecodersMadeOnThreadsThatEndOneAfterAnotherAllDecode) {
    LOAD_STREAM_OR_SKIP(units, "bars-320x240-baseline.h264");
    for (int session = 0; session < 3; ++session) {
        SCOPED_TRACE(::testing::Message() << "session " << session);
        std::string made;
        std::size_t pictures = 0;
        std::thread([&] {
            auto decoder = H264Decoder::create();
            if (!decoder) {
                made = decoder.error();
                return;
            }
            pictures = decode_all(**decoder, units, 3).size();
        }).join();
        EXPECT_EQ(made, "");
        EXPECT_GE(pictures, 10u);
    }
}

}  // namespace
}  // namespace kestrum::codec
