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
// SPS's own units; all zero without cropping). Pictures of two parameter sets that agree in
// these have the same size.
struct SpsGeometry {
    PictureSize coded;
    std::array<std::uint32_t, 4> crop{};

    bool operator==(const SpsGeometry&) const = default;
};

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
