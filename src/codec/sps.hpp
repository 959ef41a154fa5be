#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "codec/bytes.hpp"

namespace kestrum::codec {

struct PictureSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    bool operator==(const PictureSize&) const = default;
};

// Looks for the first sequence parameter set in an Annex B access unit and reads the coded
// picture size from it. Only the first SPS is examined; start codes beginning within the
// last 5 bytes are not. No size when there is no SPS or it cannot be read.
std::optional<PictureSize> find_sps_size(ByteView access_unit);

// The coded size of an SPS and the cropping that follows it (left, right, top, bottom, in the
// SPS's own units; all zero without cropping). A unit is crop_unit_x luma columns wide and
// crop_unit_y luma rows high: 2 and 2 for 4:2:0 frames, more rows for field coding, fewer
// columns for monochrome and 4:4:4. Pictures of two parameter sets that agree in these have
// the same size.
struct SpsGeometry {
    PictureSize coded;
    std::array<std::uint32_t, 4> crop{};
    std::uint32_t crop_unit_x = 2;
    std::uint32_t crop_unit_y = 2;

    bool operator==(const SpsGeometry&) const = default;
};

// A rectangle of a picture, in luma samples from its top left corner.
struct PictureArea {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    bool operator==(const PictureArea&) const = default;
};

// The part of a picture of `frame` size that the SPS's cropping leaves. The cropping counts
// from the SPS's coded size, so a frame of another size (one a decoder cropped already) is
// left whole, as is a frame whose cropping would leave nothing.
PictureArea cropped_area(const SpsGeometry& geometry, PictureSize frame);

// As find_sps_size and parse_sps_size, with the cropping; cropping that cannot be read (the
// bits run out after the size) counts as none.
std::optional<SpsGeometry> find_sps_geometry(ByteView access_unit);
std::optional<SpsGeometry> parse_sps_geometry(ByteView sps_payload);

// Reads the coded size (whole macroblocks, cropping not applied) from the bytes of an SPS
// after its NAL header byte. Emulation-prevention bytes are not removed. No size when the
// bits run out, a code is longer than 32 bits, scaling lists are present or a dimension does
// not fit in 32 bits.
std::optional<PictureSize> parse_sps_size(ByteView sps_payload);

}  // namespace kestrum::codec
