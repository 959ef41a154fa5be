/*
 * Takes the picture held in the frame slot, composes it with the cursor overlay and hands the
 * result to the PNG writer. An empty result from the slot is reported before any file is touched.
 */
#include "snapshot.hpp"

#include "codec/canvas.hpp"
#include "png_writer.hpp"
#include "viewer/display.hpp"

namespace kestrum::tools {

std::expected<void, std::string> write_snapshot(viewer::Guarded<viewer::FrameSlot>& slot,
                                                const std::filesystem::path& path) {
    std::uint64_t never_presented = 0;
    auto picture = viewer::take_new_picture(slot, never_presented);
    if (!picture) {
        return std::unexpected("no picture arrived, so there is no snapshot");
    }
    // The canvas is composed at the picture's own width and height, the same two values write_png
    // checks its size against.
    const auto canvas =
        codec::compose_canvas(picture->width, picture->height, viewer::picture_view(*picture),
                              viewer::cursor_overlay(*picture));
    return write_png(path, canvas, picture->width, picture->height);
}

}  // namespace kestrum::tools
