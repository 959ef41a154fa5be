// The viewer's main window: the connect form, the remote picture and the input capture, all on
// the UI thread. The rules behind them live in form.hpp, input.hpp and display.hpp; this is the
// Win32 shell around those rules.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codec/present.hpp"
#include "viewer/display.hpp"
#include "viewer/form.hpp"
#include "viewer/input.hpp"
#include "viewer/input_queue.hpp"
#include "viewer/launch.hpp"
#include "viewer/shared.hpp"
#include "viewer/store.hpp"

namespace kestrum::viewer {

inline constexpr wchar_t kWindowClassName[] = L"KestrumViewer";
inline constexpr wchar_t kInitialWindowTitle[] = L"Kestrum";

inline constexpr int kIdFieldControl = 101;
inline constexpr int kPasswordFieldControl = 102;

// Items the viewer adds to its window's system menu (system command ids keep the low four bits
// clear).
inline constexpr UINT kSendCtrlAltDelCommand = 0x0010;
inline constexpr UINT kFullScreenCommand = 0x0020;

inline constexpr UINT_PTR kRenderTimerId = 1;
inline constexpr UINT kRenderTimerPeriodMs = 16;

constexpr COLORREF colour_ref(Rgb colour) {
    return RGB(colour.r, colour.g, colour.b);
}

inline constexpr COLORREF kBackgroundColour = colour_ref(kBackgroundRgb);
inline constexpr COLORREF kAccentColour = colour_ref(kAccentRgb);
inline constexpr COLORREF kEditTextColour = colour_ref(kFieldTextRgb);

// Owns one GDI object and deletes it when dropped.
template <class Handle>
class GdiObject {
  public:
    GdiObject() = default;
    explicit GdiObject(Handle handle) : handle_(handle) {}
    GdiObject(GdiObject&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    GdiObject& operator=(GdiObject&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    ~GdiObject() { reset(); }

    Handle get() const { return handle_; }
    void reset() {
        if (handle_ != nullptr) {
            DeleteObject(handle_);
            handle_ = nullptr;
        }
    }

  private:
    Handle handle_ = nullptr;
};

// The two brushes and the font the form is painted with, and the edit fields' font on a screen
// that is not at 96 DPI (at 96 DPI they keep the edit control's own).
struct DrawingObjects {
    GdiObject<HBRUSH> background;
    GdiObject<HBRUSH> accent;
    GdiObject<HFONT> font;
    GdiObject<HFONT> edit_font;
};

DrawingObjects create_drawing_objects();

// The form's font at `dpi`: Consolas, kFormFontPixels high at 96 DPI.
GdiObject<HFONT> create_form_font(unsigned dpi);

// The main window's state, reachable from the window through GWLP_USERDATA. It must outlive
// the window.
struct UiState {
    UiState(ViewerStore store_, FrameSlotHandle frame_slot_, StatusHandle status_,
            DrawingObjects drawing_, SessionLauncher launch_session_)
        : store(std::move(store_)),
          frame_slot(std::move(frame_slot_)),
          status(std::move(status_)),
          drawing(std::move(drawing_)),
          launch_session(std::move(launch_session_)) {}

    ViewerStore store;
    FrameSlotHandle frame_slot;
    StatusHandle status;
    DrawingObjects drawing;
    HWND id_field = nullptr;
    HWND password_field = nullptr;
    std::optional<InputSender> input;  // present while a session runs
    StopFlagHandle stop;               // the last session's
    bool session_started = false;
    std::optional<codec::Presenter> presenter;  // sized to the whole client area
    PictureCopy picture;                        // the last picture taken, its memory reused
    std::uint64_t last_presented_serial = 0;
    unsigned dpi = kBaseDpi;  // the window's; the form's positions, sizes and fonts follow it
    RemoteControl control;
    std::string title;         // the window's title once a picture was presented, empty before
    std::string form_status;   // the status text the form was last asked to show
    bool full_screen = false;  // borderless over the whole monitor, without the band
    WINDOWPLACEMENT windowed_placement{};  // where the window goes back to from full screen
    SessionLauncher launch_session;
};

// Takes on a new DPI for the window: the form's font, the edit fields' places, sizes and font.
void apply_window_dpi(HWND window, UiState& ui, unsigned dpi);

// Registers the "KestrumViewer" class with `background` as its background brush; false, with the
// reason in GetLastError, when it could not be.
bool register_window_class(HINSTANCE instance, HBRUSH background);

// Creates and shows the main window; `ui` is handed over as the creation parameter. Its
// position and outer size are scaled to the DPI of the screen it opens on. Null when no window
// could be made, with the reason in GetLastError.
HWND create_main_window(HINSTANCE instance, UiState& ui);

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

// The text of an edit field as the form reads it.
std::string read_field(HWND field);

// A key pressed in one of the form's fields, before the message loop translates it: Tab (with or
// without Shift) moves to the other field and Enter presses CONNECT, as on the Linux viewer's
// form. True when the key was taken; the loop then neither translates nor dispatches it.
bool take_form_key(UiState& ui, const MSG& message);

// Reads the form and, when both checks pass, starts a session; otherwise only the status text
// changes. A session after the first has a frame slot and a status of its own.
void run_connect(UiState& ui);

// The client area's picture area, as the presenter and the pointer mapping use it: without the
// band in full screen.
AreaSize window_picture_area(HWND window, const UiState& ui);
std::uint32_t band_height(const UiState& ui);

// Between the window with its frame and borderless full screen on the monitor it is on.
void toggle_full_screen(HWND window, UiState& ui);

// The client area, each side at least 2: the size of the presenter's back buffer. A windowed
// swap chain is stretched over the whole client area, so a back buffer of the picture area's
// size alone would stretch the picture over the band and move it away from where pointer
// positions are mapped.
AreaSize window_client_size(HWND window);

// Input capture: the handlers of the mouse and key messages once a session exists.
void forward_button(HWND window, UiState& ui, MouseButton button, bool released, LPARAM lparam);
void forward_mouse_move(HWND window, UiState& ui, LPARAM lparam);
void forward_wheel(HWND window, UiState& ui, WPARAM wparam, LPARAM lparam);
// True when the key was taken (forwarded or used by the viewer) and must not reach
// DefWindowProcW.
bool forward_key(HWND window, UiState& ui, WPARAM virtual_key, LPARAM lparam, bool released);
// The window lost the focus: releases for what the host holds.
void release_held_input(UiState& ui);
// The window closes: the same releases, before the session is told to stop.
void release_all_input(UiState& ui);
void send_ctrl_alt_del(UiState& ui);
// The session has ended: control and the mouse capture are given back, so that Alt+F4 and the
// other keys of the window work again.
void leave_control(HWND window, UiState& ui);

// Once the session is over (session_over), control is given back, full screen left, and the
// form shows its fields again with their texts and the status of the session's end, for
// CONNECT to start another session. The title stays as the session left it until then.
void return_to_form_if_session_over(HWND window, UiState& ui);

// The start of the status when pictures cannot be shown, before the reason.
inline constexpr std::string_view kNoPresenterText = "Cannot show the picture";

// While a session runs, presents the newest picture when the frame slot holds one not presented
// yet; then titles the window as window_title has it. While no presenter can be made the status
// says why.
void render_tick(HWND window, UiState& ui);

}  // namespace kestrum::viewer
