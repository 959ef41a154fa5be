#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace kestrum::tools {

// Writes a BGRA picture (rows top to bottom, no gaps) as an 8-bit RGB PNG file. The file is
// written beside its final name and renamed into place, so a reader never sees half a picture.
std::expected<void, std::string> write_png(const std::filesystem::path& path,
                                           std::span<const std::uint8_t> bgra, std::uint32_t width,
                                           std::uint32_t height);

}  // namespace kestrum::tools
