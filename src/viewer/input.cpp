#include "viewer/input.hpp"

#include <algorithm>

#include "codec/canvas.hpp"

namespace kestrum::viewer {

namespace {

std::uint32_t at_least_two(std::int64_t side) {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(side, 2, UINT32_MAX));
}

std::uint16_t scale(std::int64_t offset, std::uint32_t extent) {
    std::uint64_t scaled = static_cast<std::uint64_t>(offset) * 65535 / extent;
    return static_cast<std::uint16_t>(std::min<std::uint64_t>(scaled, 65535));
}

}  // namespace

ClientPoint mouse_position(std::int64_t lparam) {
    auto x = static_cast<std::int16_t>(static_cast<std::uint16_t>(lparam & 0xFFFF));
    auto y = static_cast<std::int16_t>(static_cast<std::uint16_t>((lparam >> 16) & 0xFFFF));
    return {x, y};
}

AreaSize picture_area(std::int64_t client_width, std::int64_t client_height) {
    std::uint32_t height = at_least_two(client_height);
    height = height > kStatusBandHeight ? height - kStatusBandHeight : 0;
    return {at_least_two(client_width), std::max<std::uint32_t>(height, 2)};
}

std::optional<protocol::Pointer> map_pointer(ClientPoint point, const PointerGeometry& geometry,
                                             bool left_button_down) {
    if (geometry.picture_width < 2 || geometry.picture_height < 2) {
        return std::nullopt;
    }
    codec::Rect fit = codec::fit_rect(geometry.picture_width, geometry.picture_height,
                                      geometry.area.width, geometry.area.height);
    std::int64_t x = point.x;
    std::int64_t y = point.y;
    if (x < fit.x || y < fit.y || x >= std::int64_t{fit.x} + fit.width ||
        y >= std::int64_t{fit.y} + fit.height) {
        return std::nullopt;
    }
    return protocol::Pointer{
        .x = scale(x - fit.x, fit.width),
        .y = scale(y - fit.y, fit.height),
        .buttons = static_cast<std::uint8_t>(left_button_down ? 1 : 0),
        .wheel = 0,
    };
}

protocol::Key key_event(std::int64_t lparam, bool released) {
    std::uint8_t flags = released ? protocol::Key::kReleased : 0;
    if (lparam & 0x01000000) {
        flags |= protocol::Key::kExtended;
    }
    return protocol::Key{static_cast<std::uint16_t>((lparam >> 16) & 0xFF), flags};
}

std::optional<protocol::Pointer> RemoteControl::press(ClientPoint point,
                                                      const PointerGeometry& geometry) {
    controlling_ = true;
    left_button_down_ = true;
    return map_pointer(point, geometry, true);
}

std::optional<protocol::Pointer> RemoteControl::move(ClientPoint point,
                                                     const PointerGeometry& geometry) {
    if (!controlling_) {
        return std::nullopt;
    }
    return map_pointer(point, geometry, left_button_down_);
}

std::optional<protocol::Pointer> RemoteControl::release(ClientPoint point,
                                                        const PointerGeometry& geometry) {
    left_button_down_ = false;
    if (!controlling_) {
        return std::nullopt;
    }
    return map_pointer(point, geometry, false);
}

RemoteControl::KeyOutcome RemoteControl::key(std::uint64_t virtual_key, std::int64_t lparam,
                                             bool released) {
    if (virtual_key == kEscapeKey) {
        controlling_ = false;
        return {.release_capture = true, .event = std::nullopt};
    }
    if (!controlling_) {
        return {};
    }
    return {.release_capture = false, .event = key_event(lparam, released)};
}

}  // namespace kestrum::viewer
