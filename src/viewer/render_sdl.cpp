#include <cstring>
#include <span>

#include "viewer/window_sdl.hpp"

namespace kestrum::viewer {

void SdlViewerWindow::present_new_picture() {
    const bool fresh = frame_slot_->with([&](const FrameSlot& slot) {
        return slot.serial != last_presented_serial_ && !slot.pixels.empty();
    });
    if (!fresh || !present_picture()) {
        return;  // the form (or the last picture) stays; the next picture tries again
    }
    picture_shown_ = true;
    std::string title = window_title(*status_);
    if (title != title_) {
        SDL_SetWindowTitle(window_.get(), title.c_str());
        title_ = std::move(title);
    }
}

// The slot's picture is composed into the texture while the slot is locked: one scaled copy
// straight from the pump's picture into the texture, with no copy of the whole picture first.
// The pump waits at most that long to store its next one.
bool SdlViewerWindow::present_picture() {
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
    const bool direct = static_cast<std::size_t>(pitch) == row_bytes;
    auto* texture_bytes = static_cast<std::uint8_t*>(pixels);
    const bool composed = frame_slot_->with([&](const FrameSlot& slot) {
        if (slot.pixels.empty()) {
            return false;
        }
        const codec::PictureView picture{slot.pixels, slot.width, slot.height};
        const auto cursor = cursor_overlay(slot.cursor_shape, slot.cursor);
        if (direct) {
            compose_window_canvas(std::span(texture_bytes, row_bytes * client.height), client,
                                  band_height(), picture, cursor);
        } else {
            compose_window_canvas(canvas_, client, band_height(), picture, cursor);
        }
        last_presented_serial_ = slot.serial;
        return true;
    });
    if (composed && !direct) {
        for (std::uint32_t row = 0; row < client.height; ++row) {
            std::memcpy(texture_bytes + std::size_t{row} * static_cast<std::size_t>(pitch),
                        canvas_.data() + row * row_bytes, row_bytes);
        }
    }
    SDL_UnlockTexture(canvas_texture_.get());
    if (!composed ||
        SDL_RenderCopy(renderer_.get(), canvas_texture_.get(), nullptr, nullptr) != 0) {
        return false;
    }
    SDL_RenderPresent(renderer_.get());
    return true;
}

}  // namespace kestrum::viewer
