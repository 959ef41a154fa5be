// The SPS scan of an Annex B access unit and the size read from the SPS.

#include "codec/sps.hpp"
#include "fuzz.hpp"

namespace kestrum::fuzz {

namespace {

// Packs bits from the most significant end of each byte. The count of bits written also gives the
// position inside the last byte, so the two members must advance together.
class BitWriter {
  public:
    void bit(bool value) {
        if (used_ % 8 == 0) {
            bytes_.push_back(0);
        }
        // New bytes start at zero, so only ones need writing. For the third bit used_ is 2, and
        // 0x80 >> 2 sets 0x20.
        if (value) {
            bytes_.back() |= static_cast<std::uint8_t>(0x80 >> (used_ % 8));
        }
        ++used_;
    }
    void bits(std::uint32_t value, int count) {
        for (int i = count - 1; i >= 0; --i) {
            bit((value >> i) & 1);
        }
    }
    // Exp-Golomb code: value + 1 in binary, after as many zeros as it has digits behind its
    // leading one. For 2 the code is 3, length is 1, and the bits are 011.
    void ue(std::uint32_t value) {
        // Widened first, so that adding one to the largest 32-bit value does not wrap to zero.
        const std::uint64_t code = std::uint64_t{value} + 1;
        int length = 0;
        while ((code >> length) > 1) {
            ++length;
        }
        bits(0, length);
        for (int i = length; i >= 0; --i) {
            bit((code >> i) & 1);
        }
    }
    // The unused low bits of the last byte stay zero and serve as alignment. Call it once, as each
    // call adds another stop bit.
    Input finish() {
        bit(true);  // rbsp stop bit
        return bytes_;
    }

  private:
    Input bytes_;
    std::size_t used_ = 0;
};

// An access unit: access unit delimiter, SPS, PPS-like filler and a slice-like NAL.
Input access_unit(std::uint8_t profile, std::uint32_t width_mbs, std::uint32_t height_units,
                  bool frame_mbs_only, bool long_start_code) {
    BitWriter sps;
    sps.bits(profile, 8);
    sps.bits(0, 8);   // constraint flags
    sps.bits(31, 8);  // level
    sps.ue(0);        // seq_parameter_set_id
    // The parser expects these fields for profile 100 but not for 66 or 77; writing them there
    // would shift everything after them.
    if (profile == 100) {
        sps.ue(1);       // chroma_format_idc
        sps.ue(0);       // bit_depth_luma_minus8
        sps.ue(0);       // bit_depth_chroma_minus8
        sps.bit(false);  // qpprime_y_zero_transform_bypass_flag
        sps.bit(false);  // seq_scaling_matrix_present_flag
    }
    sps.ue(0);  // log2_max_frame_num_minus4
    sps.ue(0);  // pic_order_cnt_type
    sps.ue(2);  // log2_max_pic_order_cnt_lsb_minus4
    sps.ue(1);  // max_num_ref_frames
    sps.bit(false);
    // Sizes are stored less one: 80 macroblocks are written as 79 and mean 1280 pixels.
    sps.ue(width_mbs - 1);
    sps.ue(height_units - 1);
    sps.bit(frame_mbs_only);
    // This flag exists only in streams that allow field coding. There a height unit covers two
    // macroblock rows, so 18 units are 576 lines.
    if (!frame_mbs_only) {
        sps.bit(false);
    }
    sps.bit(true);   // direct_8x8_inference_flag
    sps.bit(false);  // frame_cropping_flag
    sps.bit(false);  // vui_parameters_present_flag
    Input payload = sps.finish();

    Input out{0, 0, 0, 1, 0x09, 0xf0};
    // An extra zero turns the three-byte start code below into the four-byte form.
    if (long_start_code) {
        out.push_back(0);
    }
    out.insert(out.end(), {0, 0, 1, 0x67});
    out.insert(out.end(), payload.begin(), payload.end());
    out.insert(out.end(), {0, 0, 1, 0x68, 0xce, 0x38, 0x80, 0, 0, 1, 0x65, 0x88, 0x84, 0x21});
    return out;
}

}  // namespace

std::vector<Input> seeds() {
    // The sizes are 1280x720, 1920x1088, 720x576 and 16x16.
    return {access_unit(66, 80, 45, true, false), access_unit(100, 120, 68, true, true),
            access_unit(77, 45, 18, false, false), access_unit(100, 1, 1, true, false)};
}

}  // namespace kestrum::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using kestrum::fuzz::check;
    const kestrum::codec::ByteView bytes(data, size);
    for (auto found :
         {kestrum::codec::find_sps_size(bytes), kestrum::codec::parse_sps_size(bytes)}) {
        if (found) {
            check(found->width > 0 && found->height > 0, "a size is never empty");
            // Cropping must not be applied to the result: 1088 passes, but 1080 leaves a remainder
            // of 8.
            check(found->width % 16 == 0 && found->height % 16 == 0, "sizes are whole macroblocks");
        }
    }
    return 0;
}
