#include "viewer/window_win.hpp"

#include <array>
#include <string_view>

#include "viewer/display.hpp"
#include "viewer/text.hpp"

namespace kestrum::viewer {

namespace {

// IDC_ARROW follows the UNICODE macro, which this code does not rely on.
const wchar_t* const kArrowCursor = MAKEINTRESOURCEW(32512);

UiState* ui_state(HWND window) {
    return reinterpret_cast<UiState*>(GetWindowLongPtrW(window, GWLP_USERDATA));
}

HWND create_field(HWND parent, int control, const FormRect& rect, DWORD extra_style) {
    const DWORD style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | ES_AUTOHSCROLL | extra_style;
    return CreateWindowExW(0, L"EDIT", L"", style, rect.x, rect.y, rect.width, rect.height, parent,
                           reinterpret_cast<HMENU>(static_cast<INT_PTR>(control)),
                           GetModuleHandleW(nullptr), nullptr);
}

LRESULT on_create(HWND window, LPARAM lparam) {
    auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    auto* ui = static_cast<UiState*>(create->lpCreateParams);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(ui));
    ui->id_field = create_field(window, kIdFieldControl, kIdFieldRect, 0);
    ui->password_field =
        create_field(window, kPasswordFieldControl, kPasswordFieldRect, ES_PASSWORD);
    return 0;
}

void draw_label(HDC dc, const FormLabel& label) {
    if (label.text.empty()) {
        return;
    }
    std::u16string units = utf16_from_utf8(label.text);
    RECT box{label.x, label.y, label.x + kLabelWidth, label.y + kLabelHeight};
    SetTextColor(dc, colour_ref(label.colour));
    DrawTextW(dc, reinterpret_cast<const wchar_t*>(units.c_str()), static_cast<int>(units.size()),
              &box, DT_SINGLELINE | DT_VCENTER);
}

void paint_form(HDC dc, HWND window, const UiState& ui) {
    RECT client;
    GetClientRect(window, &client);
    FillRect(dc, &client, ui.drawing.background.get());
    RECT stripe{0, 0, client.right, kAccentStripeHeight};
    FillRect(dc, &stripe, ui.drawing.accent.get());
    HGDIOBJ old_font = SelectObject(dc, ui.drawing.font.get());
    SetBkMode(dc, TRANSPARENT);

    std::string status = ui.status->with([](const SharedStatus& record) { return record.text; });
    for (const FormLabel& label : form_labels(status)) {
        draw_label(dc, label);
    }

    SelectObject(dc, old_font);
}

LRESULT on_paint(HWND window, const UiState& ui) {
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(window, &paint);
    if (!ui.presenter) {
        paint_form(dc, window, ui);
    }
    EndPaint(window, &paint);
    return 0;
}

LRESULT on_close(UiState& ui) {
    if (ui.stop) {
        ui.stop->raise();
    }
    PostQuitMessage(0);
    return 0;
}

LRESULT on_size(HWND window, UiState& ui) {
    if (ui.presenter) {
        AreaSize client = window_client_size(window);
        (void)ui.presenter->resize(client.width, client.height);
    }
    return 0;
}

LRESULT on_left_button_down(HWND window, UiState& ui, LPARAM lparam) {
    if (!ui.input) {
        ClientPoint point = mouse_position(lparam);
        if (hits_connect_button(point.x, point.y)) {
            run_connect(ui);
        }
    } else {
        take_control(window, ui, lparam);
    }
    InvalidateRect(window, nullptr, FALSE);
    return 0;
}

LRESULT on_color_edit(const UiState& ui, WPARAM wparam) {
    HDC dc = reinterpret_cast<HDC>(wparam);
    SetTextColor(dc, kEditTextColour);
    SetBkColor(dc, kBackgroundColour);
    return reinterpret_cast<LRESULT>(ui.drawing.background.get());
}

}  // namespace

DrawingObjects create_drawing_objects() {
    return DrawingObjects{
        .background = GdiObject<HBRUSH>(CreateSolidBrush(kBackgroundColour)),
        .accent = GdiObject<HBRUSH>(CreateSolidBrush(kAccentColour)),
        .font = GdiObject<HFONT>(CreateFontW(
            -16, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
            CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH, L"Consolas")),
    };
}

bool register_window_class(HINSTANCE instance, HBRUSH background) {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof(window_class);
    window_class.style = CS_HREDRAW | CS_VREDRAW;
    window_class.lpfnWndProc = window_procedure;
    window_class.hInstance = instance;
    window_class.hCursor = LoadCursorW(nullptr, kArrowCursor);
    window_class.hbrBackground = background;
    window_class.lpszClassName = kWindowClassName;
    return RegisterClassExW(&window_class) != 0;
}

HWND create_main_window(HINSTANCE instance, UiState& ui) {
    HWND window = CreateWindowExW(0, kWindowClassName, kInitialWindowTitle,
                                  WS_OVERLAPPEDWINDOW | WS_VISIBLE, 120, 80, kInitialWindowWidth,
                                  kInitialWindowHeight, nullptr, nullptr, instance, &ui);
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
        case WM_PAINT:
            return on_paint(window, *ui);
        case WM_KEYDOWN:
        case WM_KEYUP:
            forward_key(*ui, wparam, lparam, message == WM_KEYUP);
            return 0;
        case WM_TIMER:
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
            forward_button_up(window, *ui, lparam);
            return 0;
        default:
            break;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

std::string read_field(HWND field) {
    std::array<wchar_t, kFieldBufferUnits> buffer{};
    int length = GetWindowTextW(field, buffer.data(), static_cast<int>(buffer.size()));
    if (length < 0) {
        length = 0;
    }
    std::u16string_view units(reinterpret_cast<const char16_t*>(buffer.data()),
                              static_cast<std::size_t>(length));
    return field_text(units);
}

void run_connect(UiState& ui) {
    auto session = connect_session(read_field(ui.id_field), read_field(ui.password_field), ui.store,
                                   ui.frame_slot, ui.status, ui.launch_session);
    if (!session) {
        return;  // the status says why, or no thread could be started and the form stays
    }
    ui.stop = std::move(session->stop);
    ui.input.emplace(std::move(session->input));
    ui.control.reset();
    ShowWindow(ui.id_field, SW_HIDE);
    ShowWindow(ui.password_field, SW_HIDE);
}

AreaSize window_picture_area(HWND window) {
    RECT client{};
    GetClientRect(window, &client);
    return picture_area(client.right - client.left, client.bottom - client.top);
}

AreaSize window_client_size(HWND window) {
    RECT client{};
    GetClientRect(window, &client);
    return client_area(client.right - client.left, client.bottom - client.top);
}

}  // namespace kestrum::viewer
