#include "codec/sps.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace kestrum::codec {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes SPS fields most significant bit first; the last byte is padded with zero bits.
class BitWriter {
  public:
    BitWriter& bits(std::uint64_t value, unsigned count) {
        for (unsigned i = count; i-- > 0;) {
            bit((value >> i) & 1);
        }
        return *this;
    }
    BitWriter& bit(unsigned value) {
        if (used_ % 8 == 0) {
            bytes_.push_back(0);
        }
        if (value) {
            bytes_.back() |= static_cast<std::uint8_t>(0x80 >> (used_ % 8));
        }
        ++used_;
        return *this;
    }
    BitWriter& ue(std::uint64_t value) {
        const std::uint64_t coded = value + 1;
        unsigned length = 0;
        while ((coded >> length) > 1) {
            ++length;
        }
        bits(0, length);
        return bits(coded, length + 1);
    }
    // A signed Exp-Golomb code; only its length matters to the parser.
    BitWriter& se(std::int64_t value) {
        return ue(value > 0 ? 2 * static_cast<std::uint64_t>(value) - 1
                            : 2 * static_cast<std::uint64_t>(-value));
    }
    Bytes bytes() const { return bytes_; }

  private:
    Bytes bytes_;
    std::size_t used_ = 0;
};

struct SpsFields {
    unsigned profile = 66;
    unsigned chroma_format = 1;
    bool scaling_matrix = false;
    std::vector<unsigned> list_flags{};  // written when scaling_matrix is set
    unsigned poc_type = 0;
    std::uint64_t width_mbs_minus1 = 19;
    std::uint64_t height_units_minus1 = 14;
    bool frame_mbs_only = true;
    std::optional<std::array<std::uint32_t, 4>> crop = std::array<std::uint32_t, 4>{0, 0, 0, 4};
};

bool is_high(unsigned profile) {
    for (unsigned p : {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135}) {
        if (p == profile) {
            return true;
        }
    }
    return false;
}

// The SPS after its NAL header, with the fields the size parse reads and a plausible tail.
Bytes make_sps(const SpsFields& f) {
    BitWriter w;
    w.bits(f.profile, 8).bits(0xc0, 8).bits(40, 8).ue(0);
    if (is_high(f.profile)) {
        w.ue(f.chroma_format);
        if (f.chroma_format == 3) {
            w.bit(0);
        }
        w.ue(0).ue(0).bit(0).bit(f.scaling_matrix);
        if (f.scaling_matrix) {
            for (unsigned flag : f.list_flags) {
                w.bit(flag);
            }
        }
    }
    w.ue(0).ue(f.poc_type);
    if (f.poc_type == 0) {
        w.ue(2);
    } else if (f.poc_type == 1) {
        w.bit(0).se(-3).se(5).ue(2).se(1).se(-70000);
    }
    w.ue(3).bit(0);
    w.ue(f.width_mbs_minus1).ue(f.height_units_minus1);
    // frame_mbs_only (with mb_adaptive_frame_field when not), direct_8x8, cropping (by default
    // to 1080 lines), no VUI, stop bit
    w.bit(f.frame_mbs_only);
    if (!f.frame_mbs_only) {
        w.bit(0);
    }
    w.bit(1).bit(f.crop.has_value());
    if (f.crop) {
        for (std::uint32_t side : *f.crop) {
            w.ue(side);
        }
    }
    w.bit(0).bit(1);
    return w.bytes();
}

Bytes nal(std::initializer_list<std::uint8_t> start_code, std::uint8_t header,
          const Bytes& payload) {
    Bytes out(start_code);
    out.push_back(header);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

TEST(ParseSpsSize, Fields) {
    using Size = std::optional<PictureSize>;
    const std::vector<unsigned> eight_clear(8, 0);
    const std::vector<unsigned> twelve_clear(12, 0);
    std::vector<unsigned> ninth_set(12, 0);
    ninth_set[8] = 1;
    struct Case {
        std::string name;
        SpsFields fields;
        Size expected;
    };
    const Case cases[] = {
        {"baseline 320x240", {}, PictureSize{320, 240}},
        {"1080 lines come out as whole macroblocks",
         {.width_mbs_minus1 = 119, .height_units_minus1 = 67},
         PictureSize{1920, 1088}},
        {"high without scaling matrix", {.profile = 100}, PictureSize{320, 240}},
        {"every high profile reads chroma fields", {.profile = 135}, PictureSize{320, 240}},
        {"scaling matrix with no list present",
         {.profile = 100, .scaling_matrix = true, .list_flags = eight_clear},
         PictureSize{320, 240}},
        {"scaling list present",
         {.profile = 100, .scaling_matrix = true, .list_flags = {0, 0, 1}},
         std::nullopt},
        {"4:4:4 reads twelve list flags",
         {.profile = 244, .chroma_format = 3, .scaling_matrix = true, .list_flags = twelve_clear},
         PictureSize{320, 240}},
        {"4:4:4 list nine present",
         {.profile = 244, .chroma_format = 3, .scaling_matrix = true, .list_flags = ninth_set},
         std::nullopt},
        {"picture order type 1 cycle", {.poc_type = 1}, PictureSize{320, 240}},
        {"picture order type 2", {.poc_type = 2}, PictureSize{320, 240}},
        {"largest width that fits in 32 bits",
         {.width_mbs_minus1 = (1u << 28) - 2, .height_units_minus1 = 0},
         PictureSize{0xfffffff0u, 16}},
        {"width overflowing 32 bits", {.width_mbs_minus1 = (1u << 28) - 1}, std::nullopt},
        {"height overflowing 32 bits", {.height_units_minus1 = 0xfffffffeu}, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_sps_size(make_sps(c.fields)), c.expected) << c.name;
    }
}

// The cropping tells apart two parameter sets of one coded size, as a host's screen of
// 1920x1080 and one of 1920x1084 are.
TEST(ParseSpsGeometry, CroppingFollowsTheSize) {
    using Crop = std::array<std::uint32_t, 4>;
    struct Case {
        std::string name;
        SpsFields fields;
        Crop crop;
    };
    const Case cases[] = {
        {"1080 of 1088 lines", {.width_mbs_minus1 = 119, .height_units_minus1 = 67}, {0, 0, 0, 4}},
        {"1084 of 1088 lines",
         {.width_mbs_minus1 = 119, .height_units_minus1 = 67, .crop = Crop{0, 0, 0, 2}},
         {0, 0, 0, 2}},
        {"every side", {.crop = Crop{1, 2, 3, 4}}, {1, 2, 3, 4}},
        {"no cropping", {.crop = std::nullopt}, {0, 0, 0, 0}},
        {"field pictures allowed",
         {.frame_mbs_only = false, .crop = Crop{0, 3, 0, 1}},
         {0, 3, 0, 1}},
    };
    for (const Case& c : cases) {
        const auto geometry = parse_sps_geometry(make_sps(c.fields));
        ASSERT_TRUE(geometry.has_value()) << c.name;
        EXPECT_EQ(geometry->coded, parse_sps_size(make_sps(c.fields))) << c.name;
        EXPECT_EQ(geometry->crop, c.crop) << c.name;
    }

    // An SPS that ends after its size still has one; the cropping it cannot tell is none.
    const Bytes whole = make_sps({.crop = Crop{1, 2, 3, 4}});
    for (std::size_t length = 1; length < whole.size(); ++length) {
        const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
        const auto geometry = parse_sps_geometry(cut);
        EXPECT_EQ(geometry.has_value(), parse_sps_size(cut).has_value()) << length;
        if (geometry && geometry->crop != Crop{1, 2, 3, 4}) {
            EXPECT_EQ(geometry->crop, (Crop{0, 0, 0, 0})) << length;
        }
    }

    // Found in an access unit as the size is.
    const Bytes unit = concat({nal({0, 0, 0, 1}, 0x09, {0xf0}), nal({0, 0, 1}, 0x67, whole)});
    ASSERT_TRUE(find_sps_geometry(unit).has_value());
    EXPECT_EQ(find_sps_geometry(unit)->crop, (Crop{1, 2, 3, 4}));
    EXPECT_FALSE(find_sps_geometry(nal({0, 0, 0, 1}, 0x65, {0x88, 0x84})).has_value());
}

// The picture a decoder shows: the coded frame less the cropping, in luma samples.
TEST(ParseSpsGeometry, CroppedAreaCountsInTheSubsamplingsUnits) {
    using Crop = std::array<std::uint32_t, 4>;
    struct Case {
        std::string name;
        SpsFields fields;
        std::optional<PictureSize> frame;  // the coded size when not given
        PictureArea area;
    };
    const Case cases[] = {
        {"1080 of 1088 lines",
         {.width_mbs_minus1 = 119, .height_units_minus1 = 67},
         std::nullopt,
         {0, 0, 1920, 1080}},
        {"every side, 4:2:0", {.crop = Crop{1, 2, 3, 4}}, std::nullopt, {2, 6, 314, 226}},
        {"no cropping", {.crop = std::nullopt}, std::nullopt, {0, 0, 320, 240}},
        {"monochrome",
         {.profile = 100, .chroma_format = 0, .crop = Crop{1, 2, 3, 4}},
         std::nullopt,
         {1, 3, 317, 233}},
        {"4:2:2",
         {.profile = 122, .chroma_format = 2, .crop = Crop{1, 2, 3, 4}},
         std::nullopt,
         {2, 3, 314, 233}},
        {"4:4:4",
         {.profile = 244, .chroma_format = 3, .crop = Crop{1, 2, 3, 4}},
         std::nullopt,
         {1, 3, 317, 233}},
        // The coded height read is of one field; the decoder's frame is twice that.
        {"field pictures",
         {.frame_mbs_only = false, .crop = Crop{0, 0, 0, 1}},
         PictureSize{320, 480},
         {0, 0, 320, 480}},
        {"field pictures at the field size",
         {.frame_mbs_only = false, .crop = Crop{0, 0, 1, 1}},
         std::nullopt,
         {0, 4, 320, 232}},
        {"a frame cropped already", {}, PictureSize{320, 232}, {0, 0, 320, 232}},
        {"nothing left across", {.crop = Crop{80, 80, 0, 0}}, std::nullopt, {0, 0, 320, 240}},
        {"nothing left down", {.crop = Crop{0, 0, 0, 120}}, std::nullopt, {0, 0, 320, 240}},
        {"crops past 32 bits",
         {.crop = Crop{0xfffffffe, 0xfffffffe, 0, 0}},
         std::nullopt,
         {0, 0, 320, 240}},
    };
    for (const Case& c : cases) {
        const auto geometry = parse_sps_geometry(make_sps(c.fields));
        ASSERT_TRUE(geometry.has_value()) << c.name;
        EXPECT_EQ(cropped_area(*geometry, c.frame.value_or(geometry->coded)), c.area) << c.name;
    }
}

TEST(ParseSpsSize, EveryTruncationYieldsNoSize) {
    for (const SpsFields& fields :
         {SpsFields{}, SpsFields{.profile = 100}, SpsFields{.poc_type = 1}}) {
        const Bytes sps = make_sps(fields);
        ASSERT_TRUE(parse_sps_size(sps));
        // The size fields end within the first 12 bytes of these; anything shorter must fail
        // without reading past its end.
        std::size_t shortest_good = sps.size();
        for (std::size_t length = 0; length < sps.size(); ++length) {
            auto size = parse_sps_size(std::span(sps).first(length));
            if (size) {
                shortest_good = std::min(shortest_good, length);
            } else {
                EXPECT_LT(length, shortest_good) << "failed after succeeding at " << shortest_good;
            }
        }
        EXPECT_LT(shortest_good, sps.size());
    }
}

TEST(ParseSpsSize, HostileCodes) {
    // 32 zero bits before the marker: longer than any 32-bit code.
    Bytes too_long = BitWriter().bits(66, 8).bits(0, 16).bits(0, 32).bits(1, 1).bits(0, 40).bytes();
    EXPECT_FALSE(parse_sps_size(too_long));

    // 31 zeros is the longest code: seq_parameter_set_id = 2^32 - 2 is read and passed over.
    Bytes longest = BitWriter()
                        .bits(66, 8)
                        .bits(0, 16)
                        .ue(0xfffffffeu)
                        .ue(0)
                        .ue(2)
                        .ue(3)
                        .bit(0)
                        .ue(19)
                        .ue(14)
                        .bytes();
    EXPECT_EQ(parse_sps_size(longest), (PictureSize{320, 240}));

    // A cycle of 2^32 - 2 codes in a few bytes ends at the end of the input.
    Bytes huge_cycle = BitWriter()
                           .bits(66, 8)
                           .bits(0, 16)
                           .ue(0)
                           .ue(0)
                           .ue(1)
                           .bit(0)
                           .ue(0)
                           .ue(0)
                           .ue(0xfffffffeu)
                           .bits(0xff, 64)
                           .bytes();
    EXPECT_FALSE(parse_sps_size(huge_cycle));

    EXPECT_FALSE(parse_sps_size({}));
    EXPECT_FALSE(parse_sps_size(Bytes(64, 0x00)));
    EXPECT_FALSE(parse_sps_size(Bytes(3, 0xff)));
}

TEST(FindSpsSize, Scan) {
    const Bytes sps = make_sps({});
    const Bytes pps = {0xee, 0x3c, 0x80};
    const Bytes slice = {0x88, 0x84, 0x00, 0x33, 0xff, 0x00, 0x01};  // 00 01 inside, no start
    // The first SPS runs on to the end of the access unit; scaling lists stop its parse.
    const Bytes broken_sps = make_sps({.profile = 100, .scaling_matrix = true, .list_flags = {1}});
    const Bytes second_sps = make_sps({.width_mbs_minus1 = 39});
    using Size = std::optional<PictureSize>;
    const PictureSize qvga{320, 240};
    struct Case {
        std::string name;
        Bytes access_unit;
        Size expected;
    };
    const Case cases[] = {
        {"four-byte start code",
         concat({nal({0, 0, 0, 1}, 0x67, sps), nal({0, 0, 0, 1}, 0x68, pps)}), qvga},
        {"three-byte start code", nal({0, 0, 1}, 0x67, sps), qvga},
        {"nal_ref_idc bits ignored", nal({0, 0, 1}, 0x27, sps), qvga},
        {"after other units",
         concat({nal({0, 0, 0, 1}, 0x09, {0xf0}), nal({0, 0, 0, 1}, 0x06, {0x05, 0x01, 0x80}),
                 nal({0, 0, 1}, 0x67, sps)}),
         qvga},
        {"no SPS", concat({nal({0, 0, 0, 1}, 0x68, pps), nal({0, 0, 0, 1}, 0x65, slice)}),
         std::nullopt},
        {"only the first SPS is read",
         concat({nal({0, 0, 0, 1}, 0x67, broken_sps), nal({0, 0, 0, 1}, 0x67, second_sps)}),
         std::nullopt},
        {"first of two good ones",
         concat({nal({0, 0, 0, 1}, 0x67, sps), nal({0, 0, 0, 1}, 0x67, second_sps)}), qvga},
        {"empty", {}, std::nullopt},
        {"start code only", {0, 0, 0, 1}, std::nullopt},
        {"SPS type without its payload", {0, 0, 0, 1, 0x67}, std::nullopt},
        {"zeros", Bytes(40, 0), std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(find_sps_size(c.access_unit), c.expected) << c.name;
    }
}

TEST(FindSpsSize, StartCodesNearTheEnd) {
    // The shortest SPS that yields a size: profile, flags, level, then single-bit codes.
    const Bytes sps = BitWriter()
                          .bits(66, 8)
                          .bits(0, 16)
                          .ue(0)  // seq_parameter_set_id
                          .ue(0)  // log2_max_frame_num_minus4
                          .ue(2)  // pic_order_cnt_type
                          .ue(0)  // max_num_ref_frames
                          .bit(0)
                          .ue(0)  // one macroblock wide
                          .ue(0)  // and high
                          .bytes();
    ASSERT_EQ(parse_sps_size(sps), (PictureSize{16, 16}));
    ASSERT_EQ(sps.size(), 5u);
    // 00 00 01 67 + 5 bytes: the start code begins 9 bytes before the end.
    EXPECT_EQ(find_sps_size(nal({0, 0, 1}, 0x67, sps)), (PictureSize{16, 16}));
    // Noise ending in a would-be start code 5 bytes before the end is not looked at.
    EXPECT_FALSE(find_sps_size(Bytes{0xaa, 0, 0, 1, 0x67, 0x42}));
}

// The scan as a plain byte-by-byte loop, to hold the fast scan against.
std::optional<PictureSize> scan_byte_by_byte(const Bytes& unit) {
    std::size_t i = 0;
    while (i + 5 < unit.size()) {
        std::size_t start_code = 0;
        if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 0 && unit[i + 3] == 1) {
            start_code = 4;
        } else if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1) {
            start_code = 3;
        } else {
            ++i;
            continue;
        }
        const std::size_t header = i + start_code;
        if ((unit[header] & 0x1f) == 7) {
            return parse_sps_size(std::span(unit).subspan(header + 1));
        }
        i = header + 1;
    }
    return std::nullopt;
}

// Access units glued together from start codes, runs of zeros, SPS bodies and noise, cut at
// random lengths: the scan finds what a byte-by-byte scan finds.
TEST(FindSpsSize, AgreesWithAByteByByteScan) {
    const Bytes sps = make_sps({});
    const Bytes pieces[] = {{0, 0, 1}, {0, 0, 0, 1}, {0, 0}, {0}, {1}, {0x67}, {0x65}, sps};
    std::mt19937 rng(3);
    std::uniform_int_distribution<std::size_t> piece(0, std::size(pieces));
    std::uniform_int_distribution<int> byte(0, 255);
    int with_size = 0;
    for (int round = 0; round < 20000; ++round) {
        Bytes unit;
        const std::size_t count = 1 + round % 12;
        for (std::size_t k = 0; k < count; ++k) {
            const std::size_t chosen = piece(rng);
            if (chosen == std::size(pieces)) {
                unit.push_back(static_cast<std::uint8_t>(byte(rng)));
            } else {
                unit.insert(unit.end(), pieces[chosen].begin(), pieces[chosen].end());
            }
        }
        unit.resize(unit.size() - std::min<std::size_t>(unit.size(), round % 3));
        const auto expected = scan_byte_by_byte(unit);
        with_size += expected.has_value();
        ASSERT_EQ(find_sps_size(unit), expected) << "round " << round;
    }
    EXPECT_GT(with_size, 100);  // the cases do reach SPS bodies
}

}  // namespace
}  // namespace kestrum::codec
