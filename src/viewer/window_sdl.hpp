// The Linux viewer's main window on SDL2: the connect form, the remote picture and the input
// capture, all on the UI thread. The rules behind them live in form.hpp, input.hpp,
// display.hpp, launch.hpp and text_field.hpp; this is the SDL shell around those rules.
#pragma once

#include <SDL.h>
#include <SDL_ttf.h>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "viewer/display.hpp"
#include "viewer/form.hpp"
#include "viewer/input.hpp"
#include "viewer/launch.hpp"
#include "viewer/shared.hpp"
#include "viewer/store.hpp"
#include "viewer/text_field.hpp"

namespace kestrum::viewer {

inline constexpr std::uint32_t kRenderTickMs = 16;

template <class T, void (*Destroy)(T*)>
struct SdlDeleter {
    void operator()(T* object) const {
        if (object != nullptr) {
            Destroy(object);
        }
    }
};
using SdlWindowPtr = std::unique_ptr<SDL_Window, SdlDeleter<SDL_Window, SDL_DestroyWindow>>;
using SdlRendererPtr = std::unique_ptr<SDL_Renderer, SdlDeleter<SDL_Renderer, SDL_DestroyRenderer>>;
using SdlTexturePtr = std::unique_ptr<SDL_Texture, SdlDeleter<SDL_Texture, SDL_DestroyTexture>>;
using TtfFontPtr = std::unique_ptr<TTF_Font, SdlDeleter<TTF_Font, TTF_CloseFont>>;

// SDL's video subsystem and SDL_ttf, started once for the process and shut down when dropped.
class SdlLibraries {
  public:
    static std::expected<std::unique_ptr<SdlLibraries>, std::string> start();
    SdlLibraries(const SdlLibraries&) = delete;
    SdlLibraries& operator=(const SdlLibraries&) = delete;
    ~SdlLibraries();

  private:
    SdlLibraries() = default;
};

// The font the form is drawn with when nothing else is asked for.
inline constexpr char kDefaultFontFile[] = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";

// A text drawn once into a texture and kept while the text and colour stay the same.
struct TextTexture {
    std::string text;
    Rgb colour;
    SdlTexturePtr texture;
    int width = 0;
    int height = 0;
};

class SdlViewerWindow {
  public:
    // Opens the window (title "Kestrum", client area 960 x 640, resizable) and its renderer.
    static std::expected<std::unique_ptr<SdlViewerWindow>, std::string> create(
        ViewerStore store, FrameSlotHandle frame_slot, StatusHandle status,
        SessionLauncher launch_session, const std::filesystem::path& font_file);

    SdlViewerWindow(const SdlViewerWindow&) = delete;
    SdlViewerWindow& operator=(const SdlViewerWindow&) = delete;

    // Handles events and runs the render tick every 16 ms until the window is closed.
    void run();

    void handle(const SDL_Event& event);
    // The render tick: presents a new picture or repaints the form when it changed.
    void tick();
    bool closed() const { return closed_; }
    // Takes the window off the screen; the session's input queue and stop flag stay.
    void close_window();

    // The session's stop flag, raised when the window closes; none before CONNECT.
    const StopFlagHandle& stop_flag() const { return stop_; }
    SDL_Window* window() const { return window_.get(); }
    SDL_Renderer* renderer() const { return renderer_.get(); }

  private:
    enum class Field { Id, Password };

    SdlViewerWindow(ViewerStore store, FrameSlotHandle frame_slot, StatusHandle status,
                    SessionLauncher launch_session);

    // window_sdl.cpp: dispatch, the form's fields and CONNECT.
    void on_close();
    void on_window_event(const SDL_WindowEvent& event);
    void on_button_down(const SDL_MouseButtonEvent& event);
    void on_form_key(const SDL_KeyboardEvent& event);
    void on_text(const char* text);
    void run_connect();
    // The session has ended: control is given back, full screen left, and the form shows its
    // fields again with their texts and the status of the session's end. The title stays as the
    // session left it until the next CONNECT.
    void return_to_form();
    TextField& focused_field();
    std::size_t field_columns() const;

    // form_sdl.cpp: painting the form.
    void paint_form();
    void draw_text(TextTexture& cache, std::string_view text, Rgb colour, int x, int y);
    void draw_label(TextTexture& cache, const FormLabel& label);
    void draw_field(Field field, const FormRect& rect);
    bool form_needs_paint();

    // render_sdl.cpp: where drawing goes, and the remote picture.
    bool open_renderer();
    void close_renderer();
    // False when there is nothing to draw with (the window's surface could not be had).
    bool renderer_current();
    // Shows what the renderer drew.
    void show_frame();
    void present_new_picture();
    // Once a picture has been shown the title carries the status and, until the session ends,
    // the statistics. It follows them on every tick, not only with new pictures: when the
    // connection is lost or the host ends the session no picture comes to bring the news.
    void update_title();
    void set_title(std::string title);
    // Composes the picture last taken from the slot for the current client size and presents
    // it; false when there is none or the texture could not be made or filled.
    bool present_picture();
    bool compose_into(void* pixels, int pitch, std::uint32_t format, AreaSize client);

    // capture_sdl.cpp: input for the host once a session exists.
    PointerGeometry pointer_geometry();
    void send(const std::vector<InputEvent>& events);
    void carry_out(const ControlOutcome& outcome);
    void forward_button(const SDL_MouseButtonEvent& event);
    void forward_motion(const SDL_MouseMotionEvent& event);
    void forward_wheel(const SDL_MouseWheelEvent& event);
    // True when the key was the session's (forwarded, or one of the viewer's combinations).
    bool forward_key(const SDL_KeyboardEvent& event);
    void release_held_input();
    // The band below the picture; none in full screen.
    std::uint32_t band_height() const;
    void toggle_full_screen();

    AreaSize client_size() const;

    ViewerStore store_;
    FrameSlotHandle frame_slot_;
    StatusHandle status_;
    SessionLauncher launch_session_;

    SdlWindowPtr window_;
    SdlRendererPtr renderer_;
    // Where drawing goes, chosen when the first renderer is made.
    enum class Drawing {
        Undecided,
        WindowRenderer,  // a GPU renderer, or the one SDL_RENDER_DRIVER names
        WindowSurface,   // SDL's software renderer on the window's own surface, owned by SDL
        AnyRenderer,     // neither: SDL's first renderer that works
    };
    Drawing drawing_ = Drawing::Undecided;
    SDL_Surface* window_surface_ = nullptr;
    AreaSize window_surface_size_;
    TtfFontPtr font_;
    int font_advance_ = 8;  // the monospace font's character width in pixels

    TextField id_field_;
    TextField password_field_;
    Field focus_ = Field::Id;
    std::uint64_t caret_blink_start_ = 0;
    bool caret_shown_ = true;
    std::array<TextTexture, 5> label_textures_;
    std::array<TextTexture, 2> field_textures_;
    std::string painted_status_;
    bool form_dirty_ = true;

    std::optional<InputSender> input_;  // present while a session runs
    StopFlagHandle stop_;               // the last session's
    bool session_started_ = false;
    RemoteControl control_;
    bool full_screen_ = false;  // over the whole screen, without the band

    bool picture_shown_ = false;  // from the first successful presentation on
    std::uint64_t last_presented_serial_ = 0;
    PictureCopy picture_;               // the last picture taken from the slot, memory reused
    std::vector<std::uint8_t> canvas_;  // only for padded rows or another pixel layout
    SdlTexturePtr canvas_texture_;      // with a window renderer
    AreaSize canvas_texture_size_;
    std::string title_;

    bool closed_ = false;
};

}  // namespace kestrum::viewer
