#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace kestrum::tools::testing {

struct Rgb {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    bool operator==(const Rgb&) const = default;
};

struct RgbPicture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgb;  // 3 bytes a pixel, rows top to bottom

    Rgb at(std::uint32_t x, std::uint32_t y) const {
        const auto* p = rgb.data() + (std::size_t(y) * width + x) * 3;
        return {p[0], p[1], p[2]};
    }
};

// A PNG file decoded to 8-bit RGB; none when it is not a readable PNG.
std::optional<RgbPicture> read_png(const std::filesystem::path& path);

}  // namespace kestrum::tools::testing
