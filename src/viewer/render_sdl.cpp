#include <cstring>
#include <span>

#include "viewer/window_sdl.hpp"

namespace kestrum::viewer {

void SdlViewerWindow::present_new_picture() {
    if (!take_new_picture(*frame_slot_, last_presented_serial_, picture_) || !present_picture()) {
        return;  // the form (or the last picture) stays; the next picture tries again
    }
    picture_shown_ = true;
    std::string title = window_title(*status_);
    if (title != title_) {
        SDL_SetWindowTitle(window_.get(), title.c_str());
        title_ = std::move(title);
    }
}

// The picture taken from the slot is composed straight into the texture at the window's size:
// an NV12 picture is converted only where it is shown, and the slot is not locked meanwhile.
bool SdlViewerWindow::present_picture() {
    if (!holds_picture(picture_)) {
        return false;
    }
    const AreaSize client = client_size();
    if (!canvas_texture_ || canvas_texture_size_ != client) {
        // Blue, green, red and an unused byte, as the canvas is laid out and as window surfaces
        // usually are, so that drawing the texture is a plain copy without blending.
        canvas_texture_.reset(SDL_CreateTexture(
            renderer_.get(), SDL_PIXELFORMAT_XRGB8888, SDL_TEXTUREACCESS_STREAMING,
            static_cast<int>(client.width), static_cast<int>(client.height)));
        if (!canvas_texture_) {
            return false;
        }
        SDL_SetTextureBlendMode(canvas_texture_.get(), SDL_BLENDMODE_NONE);
        canvas_texture_size_ = client;
    }
    void* pixels = nullptr;
    int pitch = 0;
    if (SDL_LockTexture(canvas_texture_.get(), nullptr, &pixels, &pitch) != 0) {
        return false;
    }
    const std::size_t row_bytes = std::size_t{client.width} * 4;
    auto* texture_bytes = static_cast<std::uint8_t*>(pixels);
    const auto picture = picture_view(picture_);
    const auto cursor = cursor_overlay(picture_);
    if (static_cast<std::size_t>(pitch) == row_bytes) {
        compose_window_canvas(std::span(texture_bytes, row_bytes * client.height), client,
                              band_height(), picture, cursor);
    } else {
        compose_window_canvas(canvas_, client, band_height(), picture, cursor);
        for (std::uint32_t row = 0; row < client.height; ++row) {
            std::memcpy(texture_bytes + std::size_t{row} * static_cast<std::size_t>(pitch),
                        canvas_.data() + row * row_bytes, row_bytes);
        }
    }
    SDL_UnlockTexture(canvas_texture_.get());
    if (SDL_RenderCopy(renderer_.get(), canvas_texture_.get(), nullptr, nullptr) != 0) {
        return false;
    }
    SDL_RenderPresent(renderer_.get());
    return true;
}

}  // namespace kestrum::viewer
