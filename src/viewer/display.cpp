#include "viewer/display.hpp"

namespace kestrum::viewer {

std::optional<PictureCopy> take_new_picture(Guarded<FrameSlot>& slot,
                                            std::uint64_t& last_presented_serial) {
    auto copy = slot.with([&](const FrameSlot& record) -> std::optional<PictureCopy> {
        if (record.serial == last_presented_serial || record.pixels.empty()) {
            return std::nullopt;
        }
        return PictureCopy{record.pixels, record.width,        record.height,
                           record.serial, record.cursor_shape, record.cursor};
    });
    if (copy) {
        last_presented_serial = copy->serial;
    }
    return copy;
}

std::optional<codec::CursorOverlay> cursor_overlay(const PictureCopy& picture) {
    if (!picture.cursor_shape || !picture.cursor.visible) {
        return std::nullopt;
    }
    const CursorImage& shape = *picture.cursor_shape;
    return codec::CursorOverlay{
        .pixels = shape.pixels,
        .x = picture.cursor.x,
        .y = picture.cursor.y,
        .hotspot_x = shape.hot_x,
        .hotspot_y = shape.hot_y,
        .width = shape.width,
        .height = shape.height,
    };
}

std::string window_title(const SharedStatus& status) {
    return status.text + "   " + std::to_string(status.fps) + " fps   " +
           std::to_string(status.kbps) + " kbps   " + std::to_string(status.ms) + " ms";
}

std::string window_title(Guarded<SharedStatus>& status) {
    return status.with([](const SharedStatus& record) { return window_title(record); });
}

}  // namespace kestrum::viewer
