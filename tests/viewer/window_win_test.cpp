// The main window driven through its messages: what the form paints, what CONNECT starts, which
// messages become input events, and what the render tick puts into the back buffer.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "protocol/identity.hpp"
#include "viewer/display.hpp"
#include "viewer/form.hpp"
#include "viewer/shared.hpp"
#include "viewer/window_win.hpp"

namespace kestrum::viewer {
namespace {

void pump_messages() {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (message.message == WM_QUIT) {
            continue;  // posted by WM_DESTROY of an earlier window
        }
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

LPARAM point(int x, int y) {
    return MAKELPARAM(x, y);
}

std::string status_text(UiState& ui) {
    return ui.status->with([](const SharedStatus& status) { return status.text; });
}

std::wstring window_text(HWND window) {
    std::array<wchar_t, 256> buffer{};
    int length = GetWindowTextW(window, buffer.data(), static_cast<int>(buffer.size()));
    return std::wstring(buffer.data(), static_cast<std::size_t>(std::max(length, 0)));
}

// The main window on a UiState whose launcher records the session instead of starting a thread.
class MainWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        DrawingObjects drawing = create_drawing_objects();
        register_window_class(GetModuleHandleW(nullptr), drawing.background.get());
        ui_.emplace(
            ViewerStore{.dir = "store", .identity = protocol::Identity::generate(), .pins = {}},
            make_frame_slot(), make_status(), std::move(drawing), [this](SessionStart start) {
                ++launches_;
                if (!launcher_works_) {
                    return false;
                }
                session_.emplace(std::move(start));
                return true;
            });
        window_ = create_main_window(GetModuleHandleW(nullptr), *ui_);
        ASSERT_NE(window_, nullptr);
        pump_messages();
    }

    void TearDown() override {
        ReleaseCapture();
        DestroyWindow(window_);
        pump_messages();
        // The class keeps this test's background brush; the next test registers its own.
        UnregisterClassW(kWindowClassName, GetModuleHandleW(nullptr));
    }

    void fill_form(const wchar_t* id, const wchar_t* password) {
        SetWindowTextW(ui_->id_field, id);
        SetWindowTextW(ui_->password_field, password);
    }

    void click(int x, int y) {
        SendMessageW(window_, WM_LBUTTONDOWN, MK_LBUTTON, point(x, y));
        SendMessageW(window_, WM_LBUTTONUP, 0, point(x, y));
        pump_messages();
    }

    void connect() {
        fill_form(L"1234567890", L"password");
        click(60, 215);
        ASSERT_TRUE(session_.has_value());
    }

    std::vector<InputEvent> sent_events() {
        std::vector<InputEvent> events;
        while (auto event = session_->input.try_next()) {
            events.push_back(*event);
        }
        return events;
    }

    std::optional<UiState> ui_;
    HWND window_ = nullptr;
    int launches_ = 0;
    bool launcher_works_ = true;
    std::optional<SessionStart> session_;
};

TEST_F(MainWindow, ClassTitleAndEditFields) {
    std::array<wchar_t, 64> class_name{};
    GetClassNameW(window_, class_name.data(), static_cast<int>(class_name.size()));
    EXPECT_EQ(std::wstring(class_name.data()), L"KestrumViewer");
    EXPECT_EQ(window_text(window_), L"Kestrum");
    EXPECT_EQ(GetDlgItem(window_, 101), ui_->id_field);
    EXPECT_EQ(GetDlgItem(window_, 102), ui_->password_field);
    EXPECT_TRUE(GetWindowLongW(ui_->password_field, GWL_STYLE) & ES_PASSWORD);
    RECT frame{};
    GetWindowRect(window_, &frame);
    EXPECT_EQ(frame.right - frame.left, 960);
    EXPECT_EQ(frame.bottom - frame.top, 640);
}

TEST_F(MainWindow, FormPaintsBackgroundStripeAndLabels) {
    RedrawWindow(window_, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ERASE);
    HDC dc = GetDC(window_);
    EXPECT_EQ(GetPixel(dc, 500, 2), kAccentColour);
    EXPECT_EQ(GetPixel(dc, 500, 7), kBackgroundColour);
    EXPECT_EQ(GetPixel(dc, 600, 400), kBackgroundColour);

    // Each label leaves pixels of its own colour family inside its box, and nothing outside.
    auto count_lit = [&](RECT box) {
        int lit = 0;
        for (int y = box.top; y < box.bottom; ++y) {
            for (int x = box.left; x < box.right; ++x) {
                lit += GetPixel(dc, x, y) != kBackgroundColour;
            }
        }
        return lit;
    };
    auto has_colour = [&](RECT box, COLORREF colour) {
        for (int y = box.top; y < box.bottom; ++y) {
            for (int x = box.left; x < box.right; ++x) {
                if (GetPixel(dc, x, y) == colour) {
                    return true;
                }
            }
        }
        return false;
    };
    const RECT kestrum{28, 28, 140, 56};
    const RECT id{28, 64, 60, 92};
    const RECT status{28, 250, 260, 278};
    EXPECT_TRUE(has_colour(kestrum, kAccentColour));
    EXPECT_GT(count_lit(id), 0);
    EXPECT_GT(count_lit(status), 0);
    EXPECT_EQ(count_lit(RECT{400, 20, 700, 300}), 0);
    ReleaseDC(window_, dc);
}

TEST_F(MainWindow, ConnectStartsOneSessionWithTheFormsValues) {
    fill_form(L" 12345 67890 ", L"   eightchr   ");
    click(28, 200);
    ASSERT_EQ(launches_, 1);
    ASSERT_TRUE(session_.has_value());
    EXPECT_EQ(session_->host_id, 1234567890u);
    EXPECT_EQ(session_->password, "eightchr");
    EXPECT_EQ(session_->frame_slot, ui_->frame_slot);
    EXPECT_EQ(session_->status, ui_->status);
    EXPECT_EQ(session_->stop, ui_->stop);
    EXPECT_EQ(session_->store.identity.public_key(), ui_->store.identity.public_key());
    EXPECT_TRUE(ui_->input.has_value());
    EXPECT_FALSE(IsWindowVisible(ui_->id_field));
    EXPECT_FALSE(IsWindowVisible(ui_->password_field));

    // The CONNECT text is now part of the picture surface: a click takes control instead.
    click(60, 215);
    EXPECT_EQ(launches_, 1);
    EXPECT_TRUE(ui_->control.controlling());

    SendMessageW(window_, WM_CLOSE, 0, 0);
    EXPECT_TRUE(session_->stop->is_raised());
}

TEST_F(MainWindow, RefusedConnectOnlyChangesTheStatus) {
    struct Case {
        const wchar_t* id;
        const wchar_t* password;
        std::string_view status;
    };
    const Case cases[] = {
        {L"123456789", L"password", kBadIdText},
        {L"0123456789", L"short", kBadIdText},
        {L"12345-67890", L"  abc  ", kShortPasswordText},
        {L"1234567890", L"seven77", kShortPasswordText},
    };
    for (const Case& c : cases) {
        fill_form(c.id, c.password);
        click(100, 220);
        EXPECT_EQ(status_text(*ui_), c.status) << c.status;
        EXPECT_EQ(launches_, 0);
        EXPECT_FALSE(ui_->input.has_value());
        EXPECT_TRUE(IsWindowVisible(ui_->id_field));
        EXPECT_TRUE(IsWindowVisible(ui_->password_field));
    }

    fill_form(L"1234567890", L"password");
    click(100, 236);  // just below the CONNECT hit rectangle
    EXPECT_EQ(launches_, 0);
}

TEST_F(MainWindow, NoThreadLeavesTheForm) {
    launcher_works_ = false;
    fill_form(L"1234567890", L"password");
    click(60, 215);
    EXPECT_EQ(launches_, 1);
    EXPECT_FALSE(ui_->input.has_value());
    EXPECT_EQ(ui_->stop, nullptr);
    EXPECT_TRUE(IsWindowVisible(ui_->id_field));
}

TEST_F(MainWindow, MouseAndKeysBecomeInputEventsWhileControlling) {
    connect();
    store_picture(*ui_->frame_slot, 64, 64, protocol::Bytes(64 * 64 * 4, 0));
    AreaSize area = window_picture_area(window_);
    codec::Rect fit = codec::fit_rect(64, 64, area.width, area.height);
    const int centre_x = static_cast<int>(fit.x + fit.width / 2);
    const int centre_y = static_cast<int>(fit.y + fit.height / 2);
    (void)sent_events();  // the click of connect() found no picture

    SendMessageW(window_, WM_LBUTTONDOWN, MK_LBUTTON, point(centre_x, centre_y));
    EXPECT_EQ(GetCapture(), window_);
    SendMessageW(window_, WM_MOUSEMOVE, MK_LBUTTON, point(centre_x, centre_y));
    SendMessageW(window_, WM_LBUTTONUP, 0, point(centre_x, centre_y));
    SendMessageW(window_, WM_KEYDOWN, 0x0D, 0x011C0001);
    SendMessageW(window_, WM_KEYUP, 0x0D, static_cast<LPARAM>(0xC11C0001));
    SendMessageW(window_, WM_SYSKEYDOWN, VK_TAB, 0x200F0001);
    SendMessageW(window_, WM_SYSKEYUP, VK_TAB, static_cast<LPARAM>(0xE00F0001));

    auto events = sent_events();
    ASSERT_EQ(events.size(), 5u);
    auto pointer = [&](std::size_t i) { return std::get<protocol::Pointer>(events[i]); };
    EXPECT_EQ(pointer(0).buttons, 1);
    EXPECT_NEAR(pointer(0).x, 32767, 1100);
    EXPECT_NEAR(pointer(0).y, 32767, 1100);
    EXPECT_EQ(pointer(1).buttons, 1);
    EXPECT_EQ(pointer(2).buttons, 0);
    EXPECT_EQ(std::get<protocol::Key>(events[3]), (protocol::Key{0x1C, 2}));
    EXPECT_EQ(std::get<protocol::Key>(events[4]), (protocol::Key{0x1C, 3}));

    // Esc gives control and the capture back and is never sent; afterwards nothing is.
    SendMessageW(window_, WM_KEYDOWN, VK_ESCAPE, 0x00010001);
    SendMessageW(window_, WM_KEYUP, VK_ESCAPE, static_cast<LPARAM>(0xC0010001));
    EXPECT_NE(GetCapture(), window_);
    SendMessageW(window_, WM_MOUSEMOVE, 0, point(centre_x + 5, centre_y));
    SendMessageW(window_, WM_KEYDOWN, 'A', 0x001E0001);
    EXPECT_TRUE(sent_events().empty());

    // A click takes control again.
    SendMessageW(window_, WM_LBUTTONDOWN, MK_LBUTTON, point(centre_x, centre_y));
    events = sent_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(pointer(0).buttons, 1);
}

// What the screen shows of the window's client area, BGRA rows read through GDI.
std::vector<std::uint8_t> read_screen(HWND window, int width, int height) {
    POINT origin{0, 0};
    ClientToScreen(window, &origin);
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, width, height, screen, origin.x, origin.y, SRCCOPY);
    GdiFlush();
    std::vector<std::uint8_t> pixels(std::size_t(width) * height * 4);
    if (bits != nullptr) {
        std::copy_n(static_cast<const std::uint8_t*>(bits), pixels.size(), pixels.begin());
    }
    SelectObject(memory, old);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    return pixels;
}

TEST_F(MainWindow, RenderTickPresentsTheNewPictureOverTheBandAndTitlesTheWindow) {
    connect();
    set_status(*ui_->status, "Watching");
    // A picture as wide as the picture area and a quarter as high: bars above and below it.
    AreaSize area = window_picture_area(window_);
    const std::uint32_t width = area.width;
    const std::uint32_t height = area.height / 4;
    protocol::Bytes red(std::size_t{width} * height * 4);
    for (std::size_t i = 0; i < red.size(); i += 4) {
        red[i + 2] = 255;
        red[i + 3] = 255;
    }
    store_picture(*ui_->frame_slot, width, height, red);

    SendMessageW(window_, WM_TIMER, kRenderTimerId, 0);
    ASSERT_TRUE(ui_->presenter.has_value()) << "no Direct3D 11 presenter on this machine";
    EXPECT_EQ(window_text(window_), L"Watching   0 fps   0 kbps   0 ms");

    // The back buffer is the whole client area, so the screen shows it unscaled: the picture
    // centred in the picture area, the band below it in the background colour.
    RECT client{};
    GetClientRect(window_, &client);
    ASSERT_EQ(ui_->presenter->width(), static_cast<std::uint32_t>(client.right));
    ASSERT_EQ(ui_->presenter->height(), static_cast<std::uint32_t>(client.bottom));
    std::vector<std::uint8_t> pixels;
    auto at = [&](std::uint32_t x, std::uint32_t y) {
        std::size_t i = (std::size_t{y} * ui_->presenter->width() + x) * 4;
        return std::array<std::uint8_t, 3>{pixels[i], pixels[i + 1], pixels[i + 2]};
    };
    const std::array<std::uint8_t, 3> background{14, 17, 18};
    const std::array<std::uint8_t, 3> red_bgr{0, 0, 255};
    const codec::Rect fit = codec::fit_rect(width, height, area.width, area.height);
    // The screen catches up with the swap chain in its own time: wait for the picture, bounded.
    for (int attempt = 0; attempt < 100; ++attempt) {
        pump_messages();
        pixels = read_screen(window_, client.right, client.bottom);
        if (at(area.width / 2, fit.y + fit.height / 2) == red_bgr) {
            break;
        }
        Sleep(20);
    }
    EXPECT_EQ(at(area.width / 2, fit.y + fit.height / 2), red_bgr);
    EXPECT_EQ(at(area.width / 2, fit.y - 1), background);
    EXPECT_EQ(at(area.width / 2, fit.y + fit.height), background);
    EXPECT_EQ(at(area.width / 2, static_cast<std::uint32_t>(client.bottom) - 1), background);
    EXPECT_EQ(at(area.width / 2, area.height), background);

    // The same serial is not presented again: a new status stays out of the title.
    set_status(*ui_->status, "Changed");
    SendMessageW(window_, WM_TIMER, kRenderTimerId, 0);
    EXPECT_EQ(window_text(window_), L"Watching   0 fps   0 kbps   0 ms");

    // After a resize the back buffer follows the client area.
    SetWindowPos(window_, nullptr, 0, 0, 700, 500, SWP_NOMOVE | SWP_NOZORDER);
    pump_messages();
    GetClientRect(window_, &client);
    EXPECT_EQ(ui_->presenter->width(), static_cast<std::uint32_t>(client.right));
    EXPECT_EQ(ui_->presenter->height(), static_cast<std::uint32_t>(client.bottom));
}

}  // namespace
}  // namespace kestrum::viewer
