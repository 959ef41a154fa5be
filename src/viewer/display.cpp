#include "viewer/display.hpp"

#include <algorithm>
#include <cstring>

namespace kestrum::viewer {

bool holds_picture(const FrameSlot& slot) {
    return !slot.pixels.empty() || slot.lent != nullptr;
}

std::optional<PictureCopy> take_new_picture(Guarded<FrameSlot>& slot,
                                            std::uint64_t& last_presented_serial) {
    auto copy = slot.with([&](const FrameSlot& record) -> std::optional<PictureCopy> {
        // Serials are compared for inequality, not order, so a lower serial also counts as new.
        if (record.serial == last_presented_serial || !holds_picture(record)) {
            return std::nullopt;
        }
        // Returning the record copies all of it, pixels included, while the lock is held.
        return record;
    });
    if (copy) {
        last_presented_serial = copy->serial;
    }
    return copy;
}

bool take_new_picture(Guarded<FrameSlot>& slot, std::uint64_t& last_presented_serial,
                      PictureCopy& copy) {
    bool taken = slot.with([&](FrameSlot& record) {
        if (record.serial == last_presented_serial || !holds_picture(record)) {
            return false;
        }
        // Swapping exchanges the buffers without copying pixels, which keeps the time under the
        // lock short. The slot then holds the caller's previous buffer under an unchanged serial,
        // and the updated last_presented_serial keeps this caller from taking that old buffer as a
        // new picture.
        copy.pixels.swap(record.pixels);
        copy.planes = record.planes;
        copy.lent = record.lent;  // shared: a lent picture is never written
        copy.width = record.width;
        copy.height = record.height;
        copy.layout = record.layout;
        copy.serial = record.serial;
        copy.cursor_shape = record.cursor_shape;
        copy.cursor = record.cursor;
        return true;
    });
    if (taken) {
        last_presented_serial = copy.serial;
    }
    return taken;
}

std::optional<codec::CursorOverlay> cursor_overlay(const std::optional<CursorImage>& shape,
                                                   const CursorState& cursor) {
    if (!shape || !cursor.visible) {
        return std::nullopt;
    }
    // The overlay borrows the shape's pixels, so the shape must outlive it.
    return codec::CursorOverlay{
        .pixels = shape->pixels,
        .x = cursor.x,
        .y = cursor.y,
        .hotspot_x = shape->hot_x,
        .hotspot_y = shape->hot_y,
        .width = shape->width,
        .height = shape->height,
    };
}

std::optional<codec::CursorOverlay> cursor_overlay(const PictureCopy& picture) {
    return cursor_overlay(picture.cursor_shape, picture.cursor);
}

codec::PictureView picture_view(const PictureCopy& picture) {
    return codec::PictureView{picture.pixels, picture.width, picture.height, picture.layout,
                              picture.planes};
}

AreaSize client_area(std::int64_t client_width, std::int64_t client_height) {
    // Clamping happens in 64 bits before narrowing, so a minimised window's 0 or a negative side
    // becomes 2 instead of wrapping to a huge value.
    auto at_least_two = [](std::int64_t side) {
        return static_cast<std::uint32_t>(std::clamp<std::int64_t>(side, 2, UINT32_MAX));
    };
    return {at_least_two(client_width), at_least_two(client_height)};
}

void compose_window_canvas(std::vector<std::uint8_t>& canvas, AreaSize client,
                           std::uint32_t band_height, codec::PictureView picture,
                           const std::optional<codec::CursorOverlay>& cursor) {
    // Four bytes a pixel. Starting from size_t keeps the product out of 32-bit arithmetic, where
    // 65536 * 65536 would wrap to 0. A 1920 by 1080 client needs 8,294,400 bytes.
    canvas.resize(std::size_t{client.width} * client.height * 4);
    compose_window_canvas(std::span<std::uint8_t>(canvas), client, band_height, picture, cursor);
}

void compose_window_canvas(std::span<std::uint8_t> canvas, AreaSize client,
                           std::uint32_t band_height, codec::PictureView picture,
                           const std::optional<codec::CursorOverlay>& cursor) {
    compose_window_canvas(codec::CanvasTarget::packed(canvas, client.width, client.height),
                          band_height, picture, cursor);
}

void compose_window_canvas(codec::CanvasTarget canvas, std::uint32_t band_height,
                           codec::PictureView picture,
                           const std::optional<codec::CursorOverlay>& cursor) {
    // A target whose memory does not fit its stated size is left untouched, and the caller is not
    // told.
    if (!canvas.fits()) {
        return;
    }
    // The picture area is the top of the client area, as wide as it.
    const AreaSize area = picture_area(canvas.width, canvas.height, band_height);
    codec::compose_canvas(canvas.rows(0, area.height), picture, cursor);
    // The band takes the rows left under the picture area, so the two calls cover the canvas
    // without overlap: with 600 rows and an area 570 high, rows 0 to 569 hold the picture and the
    // last 30 the background.
    codec::fill_background(canvas.rows(area.height, canvas.height - area.height));
}

std::string window_title(const SharedStatus& status) {
    if (status.ended) {
        return status.text;
    }
    return status.text + "   " + std::to_string(status.period.fps) + " fps   " +
           std::to_string(status.period.kbps) + " kbps   " + std::to_string(status.ms) + " ms";
}

std::string window_title(Guarded<SharedStatus>& status) {
    return status.with([](const SharedStatus& record) { return window_title(record); });
}

}  // namespace kestrum::viewer
