#include "viewer/shared.hpp"

#include <limits>

namespace kestrum::viewer {

void set_status(Guarded<SharedStatus>& status, std::string_view text) {
    std::string copy(text);
    status.with([&](SharedStatus& record) { record.text.swap(copy); });
}

protocol::Bytes store_picture(Guarded<FrameSlot>& slot, std::uint32_t width, std::uint32_t height,
                              protocol::Bytes pixels, codec::PixelLayout layout) {
    slot.with([&](FrameSlot& record) {
        record.pixels.swap(pixels);
        record.width = width;
        record.height = height;
        record.layout = layout;
        if (record.serial != std::numeric_limits<std::uint64_t>::max()) {
            ++record.serial;
        }
    });
    return pixels;  // now the old picture's
}

}  // namespace kestrum::viewer
