#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "viewer/shared.hpp"

namespace kestrum::tools {

// Writes the slot's newest picture, with the remote cursor drawn over it as the viewer draws
// it, at the picture's own size as PNG. Fails when no picture has arrived.
std::expected<void, std::string> write_snapshot(viewer::Guarded<viewer::FrameSlot>& slot,
                                                const std::filesystem::path& path);

}  // namespace kestrum::tools
