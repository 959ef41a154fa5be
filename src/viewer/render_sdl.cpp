#include <cstring>
#include <span>
#include <string_view>

#include "viewer/window_sdl.hpp"

namespace kestrum::viewer {

namespace {

// Whether the renderer draws with OpenGL done on the CPU (Mesa's llvmpipe, softpipe or swrast,
// as under Xvfb or without a GPU driver), which costs far more than SDL's own software renderer.
bool is_cpu_opengl(SDL_Renderer* renderer) {
    SDL_RendererInfo info{};
    if (SDL_GetRendererInfo(renderer, &info) != 0 || info.name == nullptr ||
        std::string_view(info.name).find("opengl") == std::string_view::npos) {
        return false;
    }
    using GetString = const unsigned char* (*)(unsigned int);
    auto get_string = reinterpret_cast<GetString>(SDL_GL_GetProcAddress("glGetString"));
    constexpr unsigned int kGlRenderer = 0x1F01;
    const unsigned char* name = get_string != nullptr ? get_string(kGlRenderer) : nullptr;
    if (name == nullptr) {
        return false;
    }
    const std::string_view renderer_name(reinterpret_cast<const char*>(name));
    for (std::string_view cpu : {"llvmpipe", "softpipe", "swrast"}) {
        if (renderer_name.find(cpu) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

bool software_chosen() {
    const char* chosen = SDL_GetHint(SDL_HINT_RENDER_DRIVER);
    return chosen != nullptr && SDL_strcasecmp(chosen, "software") == 0;
}

// A GPU renderer where there is one, or the renderer SDL_RENDER_DRIVER names unless that is the
// software one; none otherwise. Presenting does not wait for the vertical blank.
SdlRendererPtr create_window_renderer(SDL_Window* window) {
    if (software_chosen()) {
        return nullptr;
    }
    if (SDL_GetHint(SDL_HINT_RENDER_DRIVER) != nullptr) {
        return SdlRendererPtr(SDL_CreateRenderer(window, -1, 0));
    }
    SdlRendererPtr renderer(SDL_CreateRenderer(window, -1, SDL_RENDERER_ACCELERATED));
    if (renderer && is_cpu_opengl(renderer.get())) {
        renderer.reset();
    }
    return renderer;
}

// Video drivers that put a window surface on the screen themselves (X11 through shared memory).
// Elsewhere, as on Wayland, SDL would show the surface through a renderer of its own.
bool draws_window_surface_itself() {
    const char* driver = SDL_GetCurrentVideoDriver();
    if (driver == nullptr) {
        return false;
    }
    const std::string_view name(driver);
    return name == "x11" || name == "offscreen" || name == "dummy";
}

bool is_canvas_layout(std::uint32_t format) {
    // Blue, green, red and an unused (or opaque alpha) byte in memory.
    return format == SDL_PIXELFORMAT_XRGB8888 || format == SDL_PIXELFORMAT_ARGB8888;
}

}  // namespace

// Without a GPU, SDL's software renderer draws the form straight into the window's surface,
// which goes to the window system as it is, and the picture is composed there too: a streaming
// texture would only be copied into that surface once more. Where the video driver has no such
// surface of its own (Wayland), or it cannot be had, the first renderer SDL can make draws
// through a texture.
bool SdlViewerWindow::open_renderer() {
    close_renderer();
    if (drawing_ == Drawing::Undecided || drawing_ == Drawing::WindowRenderer) {
        renderer_ = create_window_renderer(window_.get());
        if (renderer_) {
            drawing_ = Drawing::WindowRenderer;
            return true;
        }
        drawing_ = draws_window_surface_itself() ? Drawing::WindowSurface : Drawing::AnyRenderer;
    }
    if (drawing_ == Drawing::WindowSurface) {
        // Straight to the window system, not through another renderer.
        SDL_SetHintWithPriority(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0", SDL_HINT_DEFAULT);
        window_surface_ = SDL_GetWindowSurface(window_.get());
        if (window_surface_ != nullptr) {
            window_surface_size_ = AreaSize{static_cast<std::uint32_t>(window_surface_->w),
                                            static_cast<std::uint32_t>(window_surface_->h)};
            renderer_.reset(SDL_CreateSoftwareRenderer(window_surface_));
            return renderer_ != nullptr;
        }
        drawing_ = Drawing::AnyRenderer;
    }
    renderer_.reset(SDL_CreateRenderer(window_.get(), -1, 0));
    return renderer_ != nullptr;
}

void SdlViewerWindow::close_renderer() {
    // Textures before their renderer: destroying a renderer destroys its textures too.
    for (TextTexture& text : label_textures_) {
        text.texture.reset();
    }
    for (TextTexture& text : field_textures_) {
        text.texture.reset();
    }
    canvas_texture_.reset();
    canvas_texture_size_ = AreaSize{};
    renderer_.reset();
    window_surface_ = nullptr;
}

// A resize or a change to full screen gives the window a new surface; the renderer drawing into
// the old one is made again.
bool SdlViewerWindow::renderer_current() {
    if (drawing_ != Drawing::WindowSurface) {
        return renderer_ != nullptr;
    }
    SDL_Surface* surface = SDL_GetWindowSurface(window_.get());
    if (surface == nullptr) {
        return false;
    }
    if (surface == window_surface_ && renderer_ &&
        window_surface_size_ == AreaSize{static_cast<std::uint32_t>(surface->w),
                                         static_cast<std::uint32_t>(surface->h)}) {
        return true;
    }
    window_surface_ = nullptr;  // already freed by SDL; not to be touched again
    return open_renderer();
}

void SdlViewerWindow::show_frame() {
    if (drawing_ == Drawing::WindowSurface) {
        SDL_RenderFlush(renderer_.get());
        SDL_UpdateWindowSurface(window_.get());
    } else {
        SDL_RenderPresent(renderer_.get());
    }
}

void SdlViewerWindow::present_new_picture() {
    if (!take_new_picture(*frame_slot_, last_presented_serial_, picture_) || !present_picture()) {
        return;  // the form (or the last picture) stays; the next picture tries again
    }
    picture_shown_ = true;
}

void SdlViewerWindow::update_title() {
    set_title(window_title(*status_));
}

void SdlViewerWindow::set_title(std::string title) {
    if (title != title_) {
        SDL_SetWindowTitle(window_.get(), title.c_str());
        title_ = std::move(title);
    }
}

// The picture taken from the slot is composed straight into the window surface or the texture,
// at the window's size: a YUV picture is converted only where it is shown, and the slot is not
// locked meanwhile.
bool SdlViewerWindow::present_picture() {
    if (!holds_picture(picture_) || !renderer_current()) {
        return false;
    }
    const AreaSize client = client_size();
    if (drawing_ == Drawing::WindowSurface) {
        // The client size is at least 2 x 2; a smaller surface is left alone.
        if (client.width > static_cast<std::uint32_t>(window_surface_->w) ||
            client.height > static_cast<std::uint32_t>(window_surface_->h) ||
            (SDL_MUSTLOCK(window_surface_) && SDL_LockSurface(window_surface_) != 0)) {
            return false;
        }
        const bool composed = compose_into(window_surface_->pixels, window_surface_->pitch,
                                           window_surface_->format->format, client);
        if (SDL_MUSTLOCK(window_surface_)) {
            SDL_UnlockSurface(window_surface_);
        }
        if (!composed) {
            return false;
        }
        show_frame();
        return true;
    }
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
    const bool composed = compose_into(pixels, pitch, SDL_PIXELFORMAT_XRGB8888, client);
    SDL_UnlockTexture(canvas_texture_.get());
    if (!composed ||
        SDL_RenderCopy(renderer_.get(), canvas_texture_.get(), nullptr, nullptr) != 0) {
        return false;
    }
    show_frame();
    return true;
}

bool SdlViewerWindow::compose_into(void* pixels, int pitch, std::uint32_t format, AreaSize client) {
    const auto picture = picture_view(picture_);
    const auto cursor = cursor_overlay(picture_);
    const std::size_t row_bytes = std::size_t{client.width} * 4;
    const auto target =
        codec::CanvasTarget::strided(static_cast<std::uint8_t*>(pixels), client.width,
                                     client.height, static_cast<std::size_t>(pitch));
    if (is_canvas_layout(format) && target.fits()) {
        compose_window_canvas(target, band_height(), picture, cursor);
        return true;
    }
    // Another pixel layout: composed aside, then converted.
    compose_window_canvas(canvas_, client, band_height(), picture, cursor);
    return SDL_ConvertPixels(static_cast<int>(client.width), static_cast<int>(client.height),
                             SDL_PIXELFORMAT_XRGB8888, canvas_.data(), static_cast<int>(row_bytes),
                             format, pixels, pitch) == 0;
}

}  // namespace kestrum::viewer
