#include "codec/sps.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace kestrum::codec {
namespace {

// Most-significant-bit-first reader; every read past the end fails.
class BitReader {
  public:
    explicit BitReader(ByteView bytes) : bytes_(bytes) {}

    // A count of 0 reads nothing and gives 0, which ue() relies on for its shortest code. The
    // result holds at most 32 bits.
    std::optional<std::uint32_t> bits(unsigned count) {
        std::uint32_t value = 0;
        for (unsigned i = 0; i < count; ++i) {
            auto bit = one_bit();
            if (!bit) {
                return std::nullopt;
            }
            value = (value << 1) | *bit;
        }
        return value;
    }

    std::optional<std::uint32_t> one_bit() {
        if (position_ >= bytes_.size() * 8) {
            return std::nullopt;
        }
        const std::uint8_t byte = bytes_[position_ / 8];
        // position_ counts bits, not bytes: position 10 is in byte 1, shifted right by 7 - 2 = 5.
        const unsigned bit = (byte >> (7 - position_ % 8)) & 1u;
        ++position_;
        return bit;
    }

    // Unsigned Exp-Golomb. A signed code has the same length, so this also skips those.
    std::optional<std::uint32_t> ue() {
        unsigned zeros = 0;
        for (;;) {
            auto bit = one_bit();
            if (!bit) {
                return std::nullopt;
            }
            if (*bit == 1) {
                break;
            }
            // Stopping at 32 zeros keeps the suffix to 31 bits, so the result fits in 32 bits.
            if (++zeros == 32) {
                return std::nullopt;
            }
        }
        auto suffix = bits(zeros);
        if (!suffix) {
            return std::nullopt;
        }
        // The code 00101 has two leading zeros and the suffix 01, giving (4 | 1) - 1 = 4. A lone 1
        // gives 0.
        return static_cast<std::uint32_t>(((std::uint64_t{1} << zeros) | *suffix) - 1);
    }

  private:
    ByteView bytes_;
    std::size_t position_ = 0;
};

// Profiles whose SPS carries the extra chroma, bit depth and scaling fields. A profile missing
// here would have those fields read as the ones that follow them.
constexpr std::array<std::uint32_t, 13> kHighProfiles = {100, 110, 122, 244, 44,  83, 86,
                                                         118, 128, 138, 139, 134, 135};

constexpr std::uint8_t kSpsNalType = 7;

std::optional<std::uint32_t> macroblocks_to_pixels(std::uint32_t minus1) {
    // The stream stores the count less one: 119 means 120 macroblocks, or 1920 pixels. In 64 bits
    // neither the addition nor the multiplication can wrap before the range check.
    const std::uint64_t pixels = (std::uint64_t{minus1} + 1) * 16;
    if (pixels > UINT32_MAX) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(pixels);
}

// Reads the fields up to the size; the reader is left just behind it. `chroma_format` is set
// when the SPS names one (1, 4:2:0, otherwise).
std::optional<PictureSize> read_coded_size(BitReader& r, std::uint32_t* chroma_format = nullptr) {
    auto profile_idc = r.bits(8);
    if (!profile_idc || !r.bits(16) || !r.ue()) {
        return std::nullopt;
    }
    if (std::ranges::find(kHighProfiles, *profile_idc) != kHighProfiles.end()) {
        auto chroma_format_idc = r.ue();
        if (!chroma_format_idc) {
            return std::nullopt;
        }
        if (chroma_format != nullptr) {
            *chroma_format = *chroma_format_idc;
        }
        if (*chroma_format_idc == 3 && !r.one_bit()) {
            return std::nullopt;
        }
        if (!r.ue() || !r.ue() || !r.one_bit()) {
            return std::nullopt;
        }
        auto scaling_matrix_present = r.one_bit();
        if (!scaling_matrix_present) {
            return std::nullopt;
        }
        if (*scaling_matrix_present == 1) {
            const int lists = *chroma_format_idc == 3 ? 12 : 8;
            for (int i = 0; i < lists; ++i) {
                auto list_present = r.one_bit();
                // Scaling lists are not parsed, so the fields behind one cannot be found.
                if (!list_present || *list_present == 1) {
                    return std::nullopt;
                }
            }
        }
    }
    auto log2_max_frame_num = r.ue();
    auto pic_order_cnt_type = log2_max_frame_num ? r.ue() : std::nullopt;
    if (!pic_order_cnt_type) {
        return std::nullopt;
    }
    if (*pic_order_cnt_type == 0) {
        if (!r.ue()) {
            return std::nullopt;
        }
    } else if (*pic_order_cnt_type == 1) {
        if (!r.one_bit() || !r.ue() || !r.ue()) {
            return std::nullopt;
        }
        auto cycle_length = r.ue();
        if (!cycle_length) {
            return std::nullopt;
        }
        // Each code takes at least one bit, so a hostile count ends at the end of the bytes.
        for (std::uint32_t i = 0; i < *cycle_length; ++i) {
            if (!r.ue()) {
                return std::nullopt;
            }
        }
    }
    if (!r.ue() || !r.one_bit()) {
        return std::nullopt;
    }
    auto width_mbs = r.ue();
    auto height_units = width_mbs ? r.ue() : std::nullopt;
    if (!height_units) {
        return std::nullopt;
    }
    auto width = macroblocks_to_pixels(*width_mbs);
    auto height = macroblocks_to_pixels(*height_units);
    if (!width || !height) {
        return std::nullopt;
    }
    return PictureSize{*width, *height};
}

// The payload of the first SPS in an Annex B access unit.
std::optional<ByteView> find_sps_payload(ByteView access_unit) {
    // Start codes (00 00 01 or 00 00 00 01) are found through their 01 byte, which memchr finds
    // at memory speed; most access units hold no SPS and are scanned to the end.
    const std::uint8_t* data = access_unit.data();
    const std::size_t length = access_unit.size();
    std::size_t from = 0;  // a start code may begin here at the earliest
    std::size_t search = 2;
    while (search < length) {
        const auto* one =
            static_cast<const std::uint8_t*>(std::memchr(data + search, 1, length - search));
        if (one == nullptr) {
            break;
        }
        const auto p = static_cast<std::size_t>(one - data);
        search = p + 1;
        if (p < from + 2 || data[p - 1] != 0 || data[p - 2] != 0) {
            continue;
        }
        const std::size_t start = p >= from + 3 && data[p - 3] == 0 ? p - 3 : p - 2;
        if (start + 5 >= length) {
            break;  // too close to the end for a header and a body
        }
        const std::size_t header = p + 1;
        if ((data[header] & 0x1f) == kSpsNalType) {
            return access_unit.subspan(header + 1);
        }
        from = header + 1;
        search = std::max(search, from + 2);
    }
    return std::nullopt;
}

}  // namespace

std::optional<PictureSize> parse_sps_size(ByteView sps_payload) {
    BitReader r(sps_payload);
    return read_coded_size(r);
}

std::optional<SpsGeometry> parse_sps_geometry(ByteView sps_payload) {
    BitReader r(sps_payload);
    std::uint32_t chroma_format = 1;
    auto coded = read_coded_size(r, &chroma_format);
    if (!coded) {
        return std::nullopt;
    }
    SpsGeometry geometry{.coded = *coded};
    auto frame_mbs_only = r.one_bit();
    if (!frame_mbs_only || (*frame_mbs_only == 0 && !r.one_bit()) || !r.one_bit()) {
        return geometry;
    }
    // Chroma subsampling sets the unit; field coding doubles its rows.
    geometry.crop_unit_x = chroma_format == 1 || chroma_format == 2 ? 2 : 1;
    geometry.crop_unit_y = (chroma_format == 1 ? 2 : 1) * (*frame_mbs_only == 1 ? 1 : 2);
    auto cropping = r.one_bit();
    if (!cropping || *cropping == 0) {
        return geometry;
    }
    std::array<std::uint32_t, 4> crop{};
    for (auto& side : crop) {
        auto value = r.ue();
        if (!value) {
            return geometry;
        }
        side = *value;
    }
    geometry.crop = crop;
    return geometry;
}

PictureArea cropped_area(const SpsGeometry& geometry, PictureSize frame) {
    const PictureArea whole{.width = frame.width, .height = frame.height};
    if (frame != geometry.coded) {
        return whole;
    }
    const auto [left, right, top, bottom] = geometry.crop;
    // In 64 bits: a hostile SPS can name crops whose sum overflows 32.
    const std::uint64_t across = (std::uint64_t{left} + right) * geometry.crop_unit_x;
    const std::uint64_t down = (std::uint64_t{top} + bottom) * geometry.crop_unit_y;
    if (across >= frame.width || down >= frame.height) {
        return whole;
    }
    return {.x = left * geometry.crop_unit_x,
            .y = top * geometry.crop_unit_y,
            .width = frame.width - static_cast<std::uint32_t>(across),
            .height = frame.height - static_cast<std::uint32_t>(down)};
}

std::optional<PictureSize> find_sps_size(ByteView access_unit) {
    const auto payload = find_sps_payload(access_unit);
    return payload ? parse_sps_size(*payload) : std::nullopt;
}

std::optional<SpsGeometry> find_sps_geometry(ByteView access_unit) {
    const auto payload = find_sps_payload(access_unit);
    return payload ? parse_sps_geometry(*payload) : std::nullopt;
}

}  // namespace kestrum::codec
