#include "viewer/window_sdl.hpp"

namespace kestrum::viewer {

void SdlViewerWindow::present_new_picture() {
    if (!take_new_picture(*frame_slot_, last_presented_serial_, picture_)) {
        return;
    }
    if (!present_picture()) {
        return;  // the form (or the last picture) stays; the next picture tries again
    }
    picture_shown_ = true;
    std::string title = window_title(*status_);
    if (title != title_) {
        SDL_SetWindowTitle(window_.get(), title.c_str());
        title_ = std::move(title);
    }
}

bool SdlViewerWindow::present_picture() {
    const AreaSize client = client_size();
    compose_window_canvas(canvas_, client, band_height(),
                          codec::PictureView{picture_.pixels, picture_.width, picture_.height},
                          cursor_overlay(picture_));
    if (!canvas_texture_ || canvas_texture_size_ != client) {
        canvas_texture_.reset(
            SDL_CreateTexture(renderer_.get(), SDL_PIXELFORMAT_BGRA32, SDL_TEXTUREACCESS_STREAMING,
                              static_cast<int>(client.width), static_cast<int>(client.height)));
        if (!canvas_texture_) {
            return false;
        }
        canvas_texture_size_ = client;
    }
    if (SDL_UpdateTexture(canvas_texture_.get(), nullptr, canvas_.data(),
                          static_cast<int>(client.width * 4)) != 0 ||
        SDL_RenderCopy(renderer_.get(), canvas_texture_.get(), nullptr, nullptr) != 0) {
        return false;
    }
    SDL_RenderPresent(renderer_.get());
    return true;
}

}  // namespace kestrum::viewer
