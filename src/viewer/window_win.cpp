#include "viewer/window_win.hpp"

#include <array>
#include <string_view>

#include "viewer/display.hpp"
#include "viewer/text.hpp"

namespace kestrum::viewer {

namespace {

constexpr int kWindowX = 120;
constexpr int kWindowY = 80;

// IDC_ARROW follows the UNICODE macro, which this code does not rely on.
const wchar_t* const kArrowCursor = MAKEINTRESOURCEW(32512);
// The program's icon in its resources (the test programs have none, and so no icon).
const wchar_t* const kProgramIcon = MAKEINTRESOURCEW(1);

// Null until on_create() has stored the pointer; Windows sends some messages before WM_CREATE.
UiState* ui_state(HWND window) {
    return reinterpret_cast<UiState*>(GetWindowLongPtrW(window, GWLP_USERDATA));
}

// For a child window the menu parameter carries the control's number instead of a menu.
HWND create_field(HWND parent, int control, const FormRect& rect, DWORD extra_style) {
    const DWORD style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | ES_AUTOHSCROLL | extra_style;
    return CreateWindowExW(0, L"EDIT", L"", style, rect.x, rect.y, rect.width, rect.height, parent,
                           reinterpret_cast<HMENU>(static_cast<INT_PTR>(control)),
                           GetModuleHandleW(nullptr), nullptr);
}

// A null font makes the control go back to the system font. TRUE has it redraw at once.
void place_field(HWND field, const FormRect& rect, HFONT font) {
    SetWindowPos(field, nullptr, rect.x, rect.y, rect.width, rect.height,
                 SWP_NOZORDER | SWP_NOACTIVATE);
    SendMessageW(field, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
}

// The system's message font at `dpi`; none when the system cannot say.
GdiObject<HFONT> create_edit_font(unsigned dpi) {
    NONCLIENTMETRICSW metrics{};
    // Windows checks the size to tell which version of the structure it is given, so it must be
    // set before the call.
    metrics.cbSize = sizeof(metrics);
    if (!SystemParametersInfoForDpi(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0, dpi)) {
        return {};
    }
    return GdiObject<HFONT>(CreateFontIndirectW(&metrics.lfMessageFont));
}

unsigned window_dpi(HWND window) {
    const UINT dpi = GetDpiForWindow(window);
    return dpi == 0 ? kBaseDpi : dpi;
}

LRESULT on_create(HWND window, LPARAM lparam) {
    auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    auto* ui = static_cast<UiState*>(create->lpCreateParams);
    // The pointer is stored before the fields are created, because creating and showing child
    // windows can already send messages to this one.
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(ui));
    ui->id_field = create_field(window, kIdFieldControl, kIdFieldRect, 0);
    ui->password_field =
        create_field(window, kPasswordFieldControl, kPasswordFieldRect, ES_PASSWORD);
    const unsigned dpi = window_dpi(window);
    // The fields were just created with unscaled rectangles, so they only need placing again when
    // the window's DPI differs from the one in the state. Both fields must exist by now, since
    // apply_window_dpi() moves them.
    if (dpi != ui->dpi) {
        apply_window_dpi(window, *ui, dpi);
    }
    return 0;
}

// The window moved to a screen of another DPI; Windows suggests its new outer rectangle.
LRESULT on_dpi_changed(HWND window, UiState& ui, WPARAM wparam, LPARAM lparam) {
    // The low word is the new horizontal DPI; Windows reports the same value for both axes.
    apply_window_dpi(window, ui, LOWORD(wparam));
    // Full screen keeps covering its monitor, whose size in pixels the DPI does not change.
    const auto* suggested = reinterpret_cast<const RECT*>(lparam);
    if (suggested != nullptr && !ui.full_screen) {
        SetWindowPos(window, nullptr, suggested->left, suggested->top,
                     suggested->right - suggested->left, suggested->bottom - suggested->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
    }
    return 0;
}

void draw_label(HDC dc, const FormLabel& label, unsigned dpi) {
    if (label.text.empty()) {
        return;
    }
    // The converted text stays in a local because DrawTextW reads it through a pointer. The cast
    // below works since wchar_t is 16 bits wide on Windows.
    std::u16string units = utf16_from_utf8(label.text);
    const FormRect place =
        scale_for_dpi(FormRect{label.x, label.y, kLabelWidth, kLabelHeight}, dpi);
    RECT box{place.x, place.y, place.x + place.width, place.y + place.height};
    SetTextColor(dc, colour_ref(label.colour));
    DrawTextW(dc, reinterpret_cast<const wchar_t*>(units.c_str()), static_cast<int>(units.size()),
              &box, DT_SINGLELINE | DT_VCENTER);
}

// Paints back to front: the background over the whole client area, the stripe across the top, then
// the labels. The edit controls are windows of their own and paint themselves.
void paint_form(HDC dc, HWND window, const UiState& ui) {
    RECT client;
    GetClientRect(window, &client);
    FillRect(dc, &client, ui.drawing.background.get());
    RECT stripe{0, 0, client.right, scale_for_dpi(kAccentStripeHeight, ui.dpi)};
    FillRect(dc, &stripe, ui.drawing.accent.get());
    // The previous font is put back at the end, so the form font is not selected in any device
    // context when apply_window_dpi() replaces and deletes it.
    HGDIOBJ old_font = SelectObject(dc, ui.drawing.font.get());
    // Without this each label would be drawn on a box in the device context's background colour.
    SetBkMode(dc, TRANSPARENT);

    // The callback returns a copy, so the labels are drawn from a string that a later status
    // change cannot touch.
    std::string status = ui.status->with([](const SharedStatus& record) { return record.text; });
    for (const FormLabel& label : form_labels(status)) {
        draw_label(dc, label, ui.dpi);
    }

    SelectObject(dc, old_font);
}

LRESULT on_paint(HWND window, const UiState& ui) {
    PAINTSTRUCT paint;
    // BeginPaint runs even when the presenter owns the picture, because it marks the area as
    // painted; otherwise Windows would keep sending WM_PAINT.
    HDC dc = BeginPaint(window, &paint);
    if (!ui.presenter) {
        paint_form(dc, window, ui);
    }
    EndPaint(window, &paint);
    return 0;
}

// Input is released before the stop flag is raised, so the releases are queued while the session
// is still running. The window is not destroyed here: WM_CLOSE is answered without the default
// handling, and the posted quit message ends the message loop.
LRESULT on_close(UiState& ui) {
    release_all_input(ui);
    if (ui.stop) {
        ui.stop->raise();
    }
    PostQuitMessage(0);
    return 0;
}

LRESULT on_size(HWND window, UiState& ui) {
    // WM_SIZE also arrives while the window is being created and while the form is shown, when
    // there is no presenter to resize.
    if (ui.presenter) {
        AreaSize client = window_client_size(window);
        (void)ui.presenter->resize(client.width, client.height);
    }
    return 0;
}

LRESULT on_left_button_down(HWND window, UiState& ui, LPARAM lparam) {
    if (!ui.input) {
        ClientPoint point = mouse_position(lparam);
        if (hits_connect_button(point.x, point.y, ui.dpi)) {
            run_connect(ui);
        }
    } else {
        forward_button(window, ui, MouseButton::Left, false, lparam);
    }
    // Repaints after each press, which also brings up the status that a failed run_connect() left.
    // The background need not be erased, since paint_form() fills the whole client area.
    InvalidateRect(window, nullptr, FALSE);
    return 0;
}

// The colours apply to the characters and the cells behind them, and the returned brush fills the
// rest of the field. The brush still belongs to ui.drawing.
LRESULT on_color_edit(const UiState& ui, WPARAM wparam) {
    HDC dc = reinterpret_cast<HDC>(wparam);
    SetTextColor(dc, kEditTextColour);
    SetBkColor(dc, kBackgroundColour);
    return reinterpret_cast<LRESULT>(ui.drawing.background.get());
}

void add_system_menu_items(HWND window) {
    // FALSE gives this window its own copy of the system menu, which can be changed without
    // affecting other windows. The first item starts greyed and is enabled by run_connect().
    HMENU menu = GetSystemMenu(window, FALSE);
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu, MF_STRING | MF_GRAYED, kSendCtrlAltDelCommand, L"Send Ctrl+Alt+Del");
    AppendMenuW(menu, MF_STRING, kFullScreenCommand, L"Full screen\tCtrl+Alt+Enter");
}

// The viewer's own system-menu items; the others are the window system's.
bool on_system_command(HWND window, UiState& ui, WPARAM wparam) {
    // Windows uses the low four bits of the command itself, so 0xF063 is compared as 0xF060. The
    // viewer's own command numbers must therefore have those bits clear.
    switch (wparam & 0xFFF0) {
        case kSendCtrlAltDelCommand:
            send_ctrl_alt_del(ui);
            return true;
        case kFullScreenCommand:
            toggle_full_screen(window, ui);
            return true;
        default:
            return false;
    }
}

void on_other_button(HWND window, UiState& ui, UINT message, LPARAM lparam) {
    // Everything that is not a right button counts as the middle one, so only the four messages
    // listed in window_procedure() may be passed in.
    const bool right = message == WM_RBUTTONDOWN || message == WM_RBUTTONUP;
    const bool released = message == WM_RBUTTONUP || message == WM_MBUTTONUP;
    forward_button(window, ui, right ? MouseButton::Right : MouseButton::Middle, released, lparam);
}

}  // namespace

// The negative height asks for that character height; a positive one would be matched against the
// cell height, which includes internal leading, and give smaller letters.
GdiObject<HFONT> create_form_font(unsigned dpi) {
    return GdiObject<HFONT>(CreateFontW(-scale_for_dpi(kFormFontPixels, dpi), 0, 0, 0, FW_NORMAL,
                                        FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                                        CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH,
                                        L"Consolas"));
}

// Starts out for the base DPI. The edit font stays empty because the fields use the system font at
// that DPI, as in apply_window_dpi().
DrawingObjects create_drawing_objects() {
    return DrawingObjects{
        .background = GdiObject<HBRUSH>(CreateSolidBrush(kBackgroundColour)),
        .accent = GdiObject<HBRUSH>(CreateSolidBrush(kAccentColour)),
        .font = create_form_font(kBaseDpi),
        .edit_font = {},
    };
}

// Needs both fields to exist already. Assigning the new form font deletes the old one, while the
// edit font is held in a local until both fields have switched over. At the base DPI that local is
// empty, which returns the fields to the system font.
void apply_window_dpi(HWND window, UiState& ui, unsigned dpi) {
    if (dpi == 0) {
        dpi = kBaseDpi;
    }
    ui.dpi = dpi;
    ui.drawing.font = create_form_font(dpi);
    // The fields take the new font before the old one is deleted.
    GdiObject<HFONT> edit_font = dpi == kBaseDpi ? GdiObject<HFONT>() : create_edit_font(dpi);
    place_field(ui.id_field, scale_for_dpi(kIdFieldRect, dpi), edit_font.get());
    place_field(ui.password_field, scale_for_dpi(kPasswordFieldRect, dpi), edit_font.get());
    ui.drawing.edit_font = std::move(edit_font);
    InvalidateRect(window, nullptr, FALSE);
}

bool register_window_class(HINSTANCE instance, HBRUSH background) {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof(window_class);
    // A change of width or height repaints the whole client area, not just the newly uncovered
    // part.
    window_class.style = CS_HREDRAW | CS_VREDRAW;
    window_class.lpfnWndProc = window_procedure;
    window_class.hInstance = instance;
    window_class.hIcon = LoadIconW(instance, kProgramIcon);
    window_class.hCursor = LoadCursorW(nullptr, kArrowCursor);
    window_class.hbrBackground = background;
    window_class.lpszClassName = kWindowClassName;
    // Registration also fails when the class name is already taken in this process.
    return RegisterClassExW(&window_class) != 0;
}

HWND create_main_window(HINSTANCE instance, UiState& ui) {
    HWND window = CreateWindowExW(
        0, kWindowClassName, kInitialWindowTitle, WS_OVERLAPPEDWINDOW | WS_VISIBLE, kWindowX,
        kWindowY, kInitialWindowWidth, kInitialWindowHeight, nullptr, nullptr, instance, &ui);
    if (window == nullptr) {
        return nullptr;  // the reason stays in GetLastError
    }
    if (ui.dpi != kBaseDpi) {
        const FormRect frame = scale_for_dpi(
            FormRect{kWindowX, kWindowY, kInitialWindowWidth, kInitialWindowHeight}, ui.dpi);
        SetWindowPos(window, nullptr, frame.x, frame.y, frame.width, frame.height,
                     SWP_NOZORDER | SWP_NOACTIVATE);
    }
    add_system_menu_items(window);
    ShowWindow(window, SW_SHOW);
    return window;
}

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_CREATE) {
        return on_create(window, lparam);
    }
    UiState* ui = ui_state(window);
    if (ui == nullptr) {
        return DefWindowProcW(window, message, wparam, lparam);
    }
    switch (message) {
        case WM_DESTROY:
        case WM_CLOSE:
            return on_close(*ui);
        case WM_SIZE:
            return on_size(window, *ui);
        case WM_DPICHANGED:
            return on_dpi_changed(window, *ui, wparam, lparam);
        case WM_PAINT:
            return on_paint(window, *ui);
        case WM_KEYDOWN:
        case WM_KEYUP:
            if (message == WM_KEYDOWN && wparam == VK_ESCAPE && ui->input &&
                call_off_connecting(ui->stop, *ui->status)) {
                return 0;  // the form comes back with the pump's end
            }
            forward_key(window, *ui, wparam, lparam, message == WM_KEYUP);
            return 0;
        case WM_SYSKEYDOWN:
        case WM_SYSKEYUP:
            // Alt combinations and F10 go to the host while controlling, not to the menu.
            if (forward_key(window, *ui, wparam, lparam, message == WM_SYSKEYUP)) {
                return 0;
            }
            break;
        case WM_SYSCHAR:
        case WM_SYSDEADCHAR:
            // The characters of forwarded Alt combinations: Alt+Space must not open the menu.
            if (ui->control.controlling()) {
                return 0;
            }
            break;
        case WM_SYSCOMMAND:
            if (on_system_command(window, *ui, wparam)) {
                return 0;
            }
            break;
        case WM_KILLFOCUS:
            release_held_input(*ui);
            break;
        case WM_TIMER:
            return_to_form_if_session_over(window, *ui);
            render_tick(window, *ui);
            return 0;
        case WM_CTLCOLOREDIT:
            return on_color_edit(*ui, wparam);
        case WM_MOUSEMOVE:
            if (!ui->control.controlling()) {
                break;
            }
            forward_mouse_move(window, *ui, lparam);
            return 0;
        case WM_LBUTTONDOWN:
            return on_left_button_down(window, *ui, lparam);
        case WM_LBUTTONUP:
            forward_button(window, *ui, MouseButton::Left, true, lparam);
            return 0;
        case WM_RBUTTONDOWN:
        case WM_RBUTTONUP:
        case WM_MBUTTONDOWN:
        case WM_MBUTTONUP:
            if (!ui->input) {
                break;
            }
            on_other_button(window, *ui, message, lparam);
            return 0;
        case WM_MOUSEWHEEL:
            if (!ui->control.controlling()) {
                break;
            }
            forward_wheel(window, *ui, wparam, lparam);
            return 0;
        default:
            break;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

std::string read_field(HWND field) {
    std::array<wchar_t, kFieldBufferUnits> buffer{};
    // At most one unit less than the buffer size is copied, as the last place is kept for the
    // terminator; longer text is cut. An empty field and a failed call both give 0, and so an
    // empty string.
    int length = GetWindowTextW(field, buffer.data(), static_cast<int>(buffer.size()));
    if (length < 0) {
        length = 0;
    }
    std::u16string_view units(reinterpret_cast<const char16_t*>(buffer.data()),
                              static_cast<std::size_t>(length));
    return field_text(units);
}

bool take_form_key(UiState& ui, const MSG& message) {
    if (message.message != WM_KEYDOWN ||
        (message.hwnd != ui.id_field && message.hwnd != ui.password_field)) {
        return false;
    }
    switch (message.wParam) {
        case VK_TAB:
            SetFocus(message.hwnd == ui.id_field ? ui.password_field : ui.id_field);
            return true;
        case VK_RETURN: {
            run_connect(ui);
            HWND window = GetParent(ui.id_field);
            if (window != nullptr) {
                InvalidateRect(window, nullptr, FALSE);
            }
            return true;
        }
        default:
            return false;
    }
}

void run_connect(UiState& ui) {
    HWND window = GetParent(ui.id_field);
    if (ui.session_started) {
        // Records of its own (see session_over), and the title waits for its pictures again.
        ui.frame_slot = make_frame_slot();
        ui.status = make_status();
        ui.last_presented_serial = 0;
        ui.title.clear();
        if (window != nullptr) {
            SetWindowTextW(window, kInitialWindowTitle);
        }
    }
    auto session = connect_session(read_field(ui.id_field), read_field(ui.password_field), ui.store,
                                   ui.frame_slot, ui.status, ui.launch_session);
    if (!session) {
        return;  // the status says why
    }
    ui.stop = std::move(session->stop);
    ui.input.emplace(std::move(session->input));
    ui.session_started = true;
    ui.control.reset();
    ShowWindow(ui.id_field, SW_HIDE);
    ShowWindow(ui.password_field, SW_HIDE);
    // Keys now go to the window itself, not to a hidden field.
    if (window != nullptr) {
        SetFocus(window);
        EnableMenuItem(GetSystemMenu(window, FALSE), kSendCtrlAltDelCommand,
                       MF_BYCOMMAND | MF_ENABLED);
    }
}

void return_to_form_if_session_over(HWND window, UiState& ui) {
    if (!ui.input || !session_over(*ui.input, *ui.status)) {
        return;
    }
    leave_control(window, ui);
    ui.input.reset();
    if (ui.full_screen) {
        toggle_full_screen(window, ui);
    }
    // Without a presenter the window paints the form again.
    ui.presenter.reset();
    ui.picture = PictureCopy{};
    EnableMenuItem(GetSystemMenu(window, FALSE), kSendCtrlAltDelCommand, MF_BYCOMMAND | MF_GRAYED);
    ShowWindow(ui.id_field, SW_SHOW);
    ShowWindow(ui.password_field, SW_SHOW);
    // The ID stays for another try; a password that was wrong is the likelier thing to change.
    if (GetFocus() == window) {
        SetFocus(ui.password_field);
    }
    // The fields too: the form is painted over where they are.
    RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
}

std::uint32_t band_height(const UiState& ui) {
    return ui.full_screen ? 0 : kStatusBandHeight;
}

AreaSize window_picture_area(HWND window, const UiState& ui) {
    RECT client{};
    GetClientRect(window, &client);
    // The band is left out of the picture's height here; in full screen it is 0 and the picture
    // may use the whole client area.
    return picture_area(client.right - client.left, client.bottom - client.top, band_height(ui));
}

void toggle_full_screen(HWND window, UiState& ui) {
    // The style bits that draw the caption and the resizable border. They are removed for full
    // screen and put back afterwards, while the other bits stay as they are.
    constexpr LONG_PTR kFrame = WS_CAPTION | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX;
    const LONG_PTR style = GetWindowLongPtrW(window, GWL_STYLE);
    if (!ui.full_screen) {
        MONITORINFO monitor{};
        monitor.cbSize = sizeof(monitor);
        // GetWindowPlacement fails unless the length is set first.
        ui.windowed_placement.length = sizeof(ui.windowed_placement);
        if (!GetWindowPlacement(window, &ui.windowed_placement) ||
            !GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &monitor)) {
            return;  // stays windowed
        }
        // Both queries have succeeded before anything is changed. The flag is set ahead of the
        // window itself, because SetWindowPos sends messages before it returns and
        // on_dpi_changed() reads the flag.
        ui.full_screen = true;
        SetWindowLongPtrW(window, GWL_STYLE, (style & ~kFrame) | WS_POPUP);
        const RECT& area = monitor.rcMonitor;
        // Monitor coordinates are relative to the primary screen, so a second one may span 1920 to
        // 3840, which gives a width of 1920. SWP_FRAMECHANGED makes the new style take effect.
        SetWindowPos(window, HWND_TOP, area.left, area.top, area.right - area.left,
                     area.bottom - area.top, SWP_NOOWNERZORDER | SWP_FRAMECHANGED);
    } else {
        ui.full_screen = false;
        SetWindowLongPtrW(window, GWL_STYLE, (style & ~WS_POPUP) | kFrame);
        SetWindowPlacement(window, &ui.windowed_placement);
        // Moves and resizes nothing; it only has Windows recompute the frame for the restored
        // style.
        SetWindowPos(window, nullptr, 0, 0, 0, 0,
                     SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOOWNERZORDER | SWP_FRAMECHANGED);
    }
    // The newest picture is presented again at the next tick, composed for the new area.
    ui.last_presented_serial = 0;
    InvalidateRect(window, nullptr, FALSE);
}

// The whole client area, including the band, which is what the presenter is resized to.
AreaSize window_client_size(HWND window) {
    RECT client{};
    GetClientRect(window, &client);
    return client_area(client.right - client.left, client.bottom - client.top);
}

}  // namespace kestrum::viewer
