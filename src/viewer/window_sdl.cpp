#include "viewer/window_sdl.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "viewer/text.hpp"
#include "viewer/ui_loop_sdl.hpp"
#include "viewer/x11_errors_sdl.hpp"

namespace kestrum::viewer {

namespace {

// Where the fields' text starts inside their rectangles.
constexpr int kFieldTextInset = 2;

// KMOD_CTRL and KMOD_SHIFT cover the left and right keys, so testing for a non-zero result accepts
// either one.
bool is_paste(const SDL_Keysym& key) {
    const bool ctrl = (key.mod & KMOD_CTRL) != 0;
    const bool shift = (key.mod & KMOD_SHIFT) != 0;
    return (ctrl && key.sym == SDLK_v) || (shift && key.sym == SDLK_INSERT);
}

// Alt+F4 closes the window as it does a Win32 one, also where no window manager provides it;
// while the user controls the host it goes to the host instead.
bool is_close_key(const SDL_Event& event) {
    return event.type == SDL_KEYDOWN && event.key.keysym.sym == SDLK_F4 &&
           (event.key.keysym.mod & KMOD_ALT) != 0;
}

bool is_escape_press(const SDL_Event& event) {
    return event.type == SDL_KEYDOWN && event.key.keysym.sym == SDLK_ESCAPE;
}

}  // namespace

std::expected<std::unique_ptr<SdlLibraries>, std::string> SdlLibraries::start() {
    // An ordinary desktop window: the screen saver and the compositor stay as they are, and
    // full screen does not minimise itself when the focus goes elsewhere.
    SDL_SetHintWithPriority(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1", SDL_HINT_DEFAULT);
    // Default priority lets an environment variable of the same name override these hints.
    SDL_SetHintWithPriority(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0", SDL_HINT_DEFAULT);
    SDL_SetHintWithPriority(SDL_HINT_VIDEO_MINIMIZE_ON_FOCUS_LOSS, "0", SDL_HINT_DEFAULT);
    tolerate_late_wakeups_on_x11();
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        return std::unexpected(std::string("cannot start SDL: ") + SDL_GetError());
    }
    if (TTF_Init() != 0) {
        // The message is copied before SDL_Quit(), because TTF_GetError() points into storage that
        // belongs to SDL. Shutting SDL down here leaves nothing running after a failed start.
        std::string error = std::string("cannot start SDL_ttf: ") + TTF_GetError();
        SDL_Quit();
        return std::unexpected(error);
    }
    return std::unique_ptr<SdlLibraries>(new SdlLibraries());
}

// Shuts down in the reverse order of start().
SdlLibraries::~SdlLibraries() {
    TTF_Quit();
    SDL_Quit();
}

SdlViewerWindow::SdlViewerWindow(ViewerStore store, FrameSlotHandle frame_slot, StatusHandle status,
                                 SessionLauncher launch_session)
    : store_(std::move(store)),
      frame_slot_(std::move(frame_slot)),
      status_(std::move(status)),
      launch_session_(std::move(launch_session)) {}

// Each failure returns early, and dropping `ui` then releases what was already opened. The error
// text is built from SDL's last error before that happens.
std::expected<std::unique_ptr<SdlViewerWindow>, std::string> SdlViewerWindow::create(
    ViewerStore store, FrameSlotHandle frame_slot, StatusHandle status,
    SessionLauncher launch_session, const std::filesystem::path& font_file) {
    std::unique_ptr<SdlViewerWindow> ui(new SdlViewerWindow(
        std::move(store), std::move(frame_slot), std::move(status), std::move(launch_session)));

    ui->font_.reset(TTF_OpenFont(font_file.c_str(), kFormFontPixels));
    if (!ui->font_) {
        return std::unexpected("cannot open the font " + font_file.string() + ": " +
                               TTF_GetError());
    }
    int advance = 0;
    // One glyph's advance stands for all of them because the font is expected to be monospaced.
    // When it cannot be measured or is not positive the default stays, so font_advance_ is always
    // above zero and can be divided by.
    if (TTF_GlyphMetrics32(ui->font_.get(), 'M', nullptr, nullptr, nullptr, nullptr, &advance) ==
            0 &&
        advance > 0) {
        ui->font_advance_ = advance;
    }

    const std::string title(kInitialWindowTitleText);
    ui->window_.reset(SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_UNDEFINED,
                                       SDL_WINDOWPOS_UNDEFINED, kInitialWindowWidth,
                                       kInitialWindowHeight, SDL_WINDOW_RESIZABLE));
    if (!ui->window_) {
        return std::unexpected(std::string("cannot open a window: ") + SDL_GetError());
    }
    ui->title_ = title;
    if (!ui->open_renderer()) {
        return std::unexpected(std::string("cannot draw into the window: ") + SDL_GetError());
    }
    SDL_StartTextInput();
    ui->caret_blink_start_ = SDL_GetTicks64();
    return ui;
}

void SdlViewerWindow::close_window() {
    // The renderer (and its textures) before its window.
    close_renderer();
    window_.reset();
}

// Waits for one event at most, then drains the queue without waiting. A timeout and a failed wait
// both return 0 and simply lead back to the loop. Draining stops once closed_ is set, so events
// queued behind the closing one are not handled.
void SdlViewerWindow::run() {
    run_ui_loop(
        kRenderTickMs, [] { return SDL_GetTicks64(); }, [this] { tick(); },
        [this](int timeout_ms) {
            SDL_Event event;
            const int got =
                timeout_ms > 0 ? SDL_WaitEventTimeout(&event, timeout_ms) : SDL_PollEvent(&event);
            if (got == 0) {
                return;
            }
            handle(event);
            while (!closed_ && SDL_PollEvent(&event) != 0) {
                handle(event);
            }
        },
        [this] { return closed_; });
}

void SdlViewerWindow::handle(const SDL_Event& event) {
    switch (event.type) {
        case SDL_QUIT:
            on_close();
            break;
        case SDL_WINDOWEVENT:
            on_window_event(event.window);
            break;
        case SDL_MOUSEBUTTONDOWN:
            on_button_down(event.button);
            break;
        case SDL_MOUSEBUTTONUP:
            if (input_) {
                forward_button(event.button);
            }
            break;
        case SDL_MOUSEWHEEL:
            if (input_) {
                forward_wheel(event.wheel);
            }
            break;
        case SDL_MOUSEMOTION:
            if (input_) {
                forward_motion(event.motion);
            }
            break;
        case SDL_KEYDOWN:
        case SDL_KEYUP:
            if (input_) {
                if (is_escape_press(event) && call_off_connecting(stop_, *status_)) {
                    break;  // the form comes back with the pump's end
                }
                if (!forward_key(event.key) && is_close_key(event)) {
                    on_close();
                }
            } else if (is_close_key(event)) {
                on_close();
            } else if (event.type == SDL_KEYDOWN) {
                on_form_key(event.key);
            }
            break;
        case SDL_TEXTINPUT:
            if (!input_) {
                on_text(event.text.text);
            }
            break;
        default:
            break;
    }
}

void SdlViewerWindow::tick() {
    if (input_ && session_over(*input_, *status_)) {
        return_to_form();
    }
    if (input_) {
        present_new_picture();
    }
    if (picture_shown_) {
        update_title();
    } else if (form_needs_paint()) {
        paint_form();
    }
}

void SdlViewerWindow::on_close() {
    if (input_) {
        // Nothing stays held on the host; the pump sends these before its Bye.
        send(control_.release_all());
    }
    // There is no stop flag until run_connect() has succeeded, so closing the bare form just ends
    // the loop.
    if (stop_) {
        stop_->raise();
    }
    closed_ = true;
}

void SdlViewerWindow::on_window_event(const SDL_WindowEvent& event) {
    switch (event.event) {
        case SDL_WINDOWEVENT_CLOSE:
            on_close();
            break;
        case SDL_WINDOWEVENT_FOCUS_LOST:
            // A key or button let go while another window has the focus may send no event here,
            // and would otherwise stay held on the host.
            if (input_) {
                release_held_input();
            }
            break;
        case SDL_WINDOWEVENT_SIZE_CHANGED:
        case SDL_WINDOWEVENT_EXPOSED:
            // The renderer's contents are gone after either: draw again what was shown.
            if (!picture_shown_ || !present_picture()) {
                // Reached before the first picture and also when the picture could not be
                // presented. The form is painted at once rather than at the next tick, which would
                // paint nothing once picture_shown_ is set.
                form_dirty_ = true;
                paint_form();
            }
            break;
        default:
            break;
    }
}

void SdlViewerWindow::on_button_down(const SDL_MouseButtonEvent& event) {
    const ClientPoint point{event.x, event.y};
    if (input_) {
        forward_button(event);
    } else if (event.button == SDL_BUTTON_LEFT) {
        if (hits_connect_button(point.x, point.y)) {
            run_connect();
        } else if (kIdFieldRect.contains(point.x, point.y) ||
                   kPasswordFieldRect.contains(point.x, point.y)) {
            focus_ = kIdFieldRect.contains(point.x, point.y) ? Field::Id : Field::Password;
            const FormRect& rect = focus_ == Field::Id ? kIdFieldRect : kPasswordFieldRect;
            TextField& field = focused_field();
            // The click lands between the two characters nearest to it.
            const int column =
                (point.x - rect.x - kFieldTextInset + font_advance_ / 2) / font_advance_;
            // With an advance of 8, a click 21 pixels into the text gives (21 + 4) / 8 = 3, and
            // one at 19 pixels gives 2. A click in the inset can come out negative with a very
            // narrow font, so the column is raised to 0 before it becomes unsigned. place_caret()
            // caps it at the end of the text.
            field.place_caret(field.first_visible() +
                              static_cast<std::size_t>(std::max(column, 0)));
        }
    }
    // Every press repaints the form, which also shows the newest status text.
    form_dirty_ = true;
    caret_blink_start_ = SDL_GetTicks64();
}

void SdlViewerWindow::on_form_key(const SDL_KeyboardEvent& event) {
    const SDL_Keysym& key = event.keysym;
    TextField& field = focused_field();
    if (is_paste(key)) {
        // SDL hands over a buffer that the caller must release with SDL_free(); insert() has
        // decoded it into its own string by then.
        if (char* clipboard = SDL_GetClipboardText()) {
            field.insert(clipboard);
            SDL_free(clipboard);
        }
    } else {
        switch (key.sym) {
            case SDLK_RETURN:
            case SDLK_KP_ENTER:
                run_connect();
                break;
            case SDLK_TAB:
                // With two fields, forward and backward are the same step, so Shift needs no
                // check.
                focus_ = focus_ == Field::Id ? Field::Password : Field::Id;
                break;
            case SDLK_BACKSPACE:
                field.erase_back();
                break;
            case SDLK_DELETE:
                field.erase_forward();
                break;
            case SDLK_LEFT:
                field.move_left();
                break;
            case SDLK_RIGHT:
                field.move_right();
                break;
            case SDLK_HOME:
                field.move_home();
                break;
            case SDLK_END:
                field.move_end();
                break;
            // Printable keys end here and change nothing; their characters arrive separately as
            // SDL_TEXTINPUT and go to on_text().
            default:
                return;
        }
    }
    form_dirty_ = true;
    caret_blink_start_ = SDL_GetTicks64();
}

void SdlViewerWindow::on_text(const char* text) {
    // With Ctrl or Alt held the key is a command, not text.
    if ((SDL_GetModState() & (KMOD_CTRL | KMOD_ALT)) != 0) {
        return;
    }
    focused_field().insert(text);
    form_dirty_ = true;
    caret_blink_start_ = SDL_GetTicks64();
}

void SdlViewerWindow::run_connect() {
    if (session_started_) {
        // A later session: records of its own, and the title waits for its pictures again.
        frame_slot_ = make_frame_slot();
        status_ = make_status();
        last_presented_serial_ = 0;
        set_title(std::string(kInitialWindowTitleText));
    }
    // The fields are read as an edit control's text is: at most 127 UTF-16 units, trimmed.
    auto read = [](const TextField& field) { return field_text(utf16_from_utf8(field.text())); };
    auto session = connect_session(read(id_field_), read(password_field_), store_, frame_slot_,
                                   status_, launch_session_);
    form_dirty_ = true;
    if (!session) {
        return;  // the status says why
    }
    stop_ = std::move(session->stop);
    input_.emplace(std::move(session->input));
    session_started_ = true;
    control_.reset();
    SDL_StopTextInput();
}

void SdlViewerWindow::return_to_form() {
    carry_out(control_.session_ended());
    input_.reset();
    if (picture_shown_) {
        update_title();  // the status alone, now that the session has ended
    }
    picture_shown_ = false;
    picture_ = PictureCopy{};
    if (full_screen_) {
        toggle_full_screen();
    }
    // The ID stays for another try; a password that was wrong is the likelier thing to change.
    focus_ = Field::Password;
    SDL_StartTextInput();
    form_dirty_ = true;
    caret_blink_start_ = SDL_GetTicks64();
}

TextField& SdlViewerWindow::focused_field() {
    return focus_ == Field::Id ? id_field_ : password_field_;
}

// The inset is taken off both sides. A field 300 pixels wide with an advance of 8 would hold (300
// - 4) / 8 = 37 columns. The result is at least 1, however wide the font is.
std::size_t SdlViewerWindow::field_columns() const {
    return static_cast<std::size_t>(
        std::max((kIdFieldRect.width - 2 * kFieldTextInset) / font_advance_, 1));
}

AreaSize SdlViewerWindow::client_size() const {
    // Both stay zero if SDL cannot report a size, for example after close_window() has dropped the
    // renderer.
    int width = 0;
    int height = 0;
    SDL_GetRendererOutputSize(renderer_.get(), &width, &height);
    return client_area(width, height);
}

}  // namespace kestrum::viewer
