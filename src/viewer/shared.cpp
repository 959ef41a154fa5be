/*
 * Writes the status text and the newest picture into the records shared between threads, swapping
 * buffers so that the lock is held briefly.
 */
#include "viewer/shared.hpp"

#include <limits>

namespace kestrum::viewer {

void set_status(Guarded<SharedStatus>& status, std::string_view text) {
    // The copy is made before locking, and after the swap it holds the old text, so neither the
    // allocation nor the release happens under the lock.
    std::string copy(text);
    status.with([&](SharedStatus& record) { record.text.swap(copy); });
}

protocol::Bytes store_picture(Guarded<FrameSlot>& slot, codec::DecodedFrame picture) {
    slot.with([&](FrameSlot& record) {
        record.pixels.swap(picture.pixels);
        record.width = picture.width;
        record.height = picture.height;
        record.layout = picture.layout;
        record.planes = picture.planes;
        // The replaced lent picture is let go after the lock, when `picture` ends.
        record.lent.swap(picture.lent);
        // The serial stops at its maximum instead of wrapping to 0.
        if (record.serial != std::numeric_limits<std::uint64_t>::max()) {
            ++record.serial;
        }
    });
    return std::move(picture.pixels);  // now the old picture's
}

protocol::Bytes store_picture(Guarded<FrameSlot>& slot, std::uint32_t width, std::uint32_t height,
                              protocol::Bytes pixels) {
    return store_picture(
        slot, codec::DecodedFrame{.width = width, .height = height, .pixels = std::move(pixels)});
}

}  // namespace kestrum::viewer
