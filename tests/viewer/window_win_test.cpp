// The main window driven through its messages: what the form paints, what CONNECT starts, which
// messages become input events, and what the render tick puts into the back buffer.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "codec/present_wait_win.hpp"
#include "protocol/identity.hpp"
#include "support/screen_win.hpp"
#include "viewer/display.hpp"
#include "viewer/form.hpp"
#include "viewer/launch.hpp"
#include "viewer/pump.hpp"
#include "viewer/shared.hpp"
#include "viewer/silent_relay.hpp"
#include "viewer/window_win.hpp"

namespace kestrum::viewer {
namespace {

// Sends a real window the Win32 messages a user would cause, then checks the pixels, the started
// session, the queued input events and the title. The first fixture builds a fresh UiState and
// window for a test, with a launcher that keeps the SessionStart in session_. The test so plays
// the session's part: it reads session_->input, writes the shared status and stores pictures in
// the frame slot. The second fixture begins where control has already been taken. SendMessageW
// runs the window procedure before it returns, so results can be checked straight away, while
// posted messages need a pump first. sent_events() reads through session_, so connect() has to
// come before it.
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

// Packs both coordinates into 16 bits apiece, y in the high word: point(60, 215) is 0x00D7003C.
LPARAM point(int x, int y) {
    return MAKELPARAM(x, y);
}

std::string status_text(UiState& ui) {
    // The lambda returns by value, so the string is copied inside with() and stays valid when a
    // session later replaces the text.
    return ui.status->with([](const SharedStatus& status) { return status.text; });
}

std::wstring window_text(HWND window) {
    std::array<wchar_t, 256> buffer{};
    int length = GetWindowTextW(window, buffer.data(), static_cast<int>(buffer.size()));
    // The length excludes the terminator and is 0 for an empty title or a failed call. The clamp
    // keeps a negative value from turning into a huge size. Text beyond 255 characters would be
    // cut.
    return std::wstring(buffer.data(), static_cast<std::size_t>(std::max(length, 0)));
}

// The main window on a UiState whose launcher records the session instead of starting a thread.
class MainWindow : public ::testing::Test {
  protected:
    // The order matters: the class takes the raw brush handle before the drawing objects move into
    // ui_, and ui_ must exist before the window that is given a reference to it. The brush stays
    // owned by ui_ for the length of the test.
    void SetUp() override {
        DrawingObjects drawing = create_drawing_objects();
        register_window_class(GetModuleHandleW(nullptr), drawing.background.get());
        ui_.emplace(
            ViewerStore{.dir = "store", .identity = protocol::Identity::generate(), .pins = {}},
            make_frame_slot(), make_status(), std::move(drawing), [this](SessionStart start) {
                // Counted before the outcome is decided, so a refused launch shows up as launches_
                // == 1 with an empty session_.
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

    // The capture is given back first because a test may end with a button still down. The window
    // goes while ui_, which it refers to, is still alive, and before its class, since Windows
    // refuses to unregister a class that still has windows.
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
        // The wParam tells which buttons are down after the event, hence MK_LBUTTON for the press
        // and 0 for the release.
        SendMessageW(window_, WM_LBUTTONDOWN, MK_LBUTTON, point(x, y));
        SendMessageW(window_, WM_LBUTTONUP, 0, point(x, y));
        pump_messages();
    }

    // Clicks inside CONNECT as it lies at 96 DPI. The ASSERT leaves this helper and not the
    // calling test, which would go on without a session.
    void connect() {
        fill_form(L"1234567890", L"password");
        click(60, 215);
        ASSERT_TRUE(session_.has_value());
    }

    // What the pump does on the host's Accept: from then on Esc gives control back instead of
    // calling the attempt off.
    void host_accepts() {
        ui_->status->with([](SharedStatus& status) { status.accepted = true; });
    }

    // Empties the queue, so a call returns what was sent since the previous one. Tests also use it
    // to throw away events they don't want to compare. session_ must hold a value.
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
    // Set to false before the click, it makes the launcher refuse, and the SessionStart is
    // dropped.
    bool launcher_works_ = true;
    // Holds the session's end of the shared objects, the input queue among them. Resetting it is
    // how a test makes the session end.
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
    // GetWindowRect measures the outer frame, so the client area is smaller than 960x640. Picture
    // tests therefore ask window_picture_area() for the space they have.
    EXPECT_EQ(frame.right - frame.left, 960);
    EXPECT_EQ(frame.bottom - frame.top, 640);
}

TEST_F(MainWindow, FormPaintsBackgroundStripeAndLabels) {
    // RDW_UPDATENOW has the window painted before the call returns, so GetPixel below reads a
    // finished form.
    RedrawWindow(window_, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ERASE);
    HDC dc = GetDC(window_);
    EXPECT_EQ(GetPixel(dc, 500, 2), kAccentColour);
    EXPECT_EQ(GetPixel(dc, 500, 7), kBackgroundColour);
    EXPECT_EQ(GetPixel(dc, 600, 400), kBackgroundColour);

    // Each label leaves pixels of its own colour family inside its box, and nothing outside.
    auto count_lit = [&](RECT box) {
        // Counts any pixel that differs from the background, which also takes in the blended edges
        // of smoothed text.
        int lit = 0;
        for (int y = box.top; y < box.bottom; ++y) {
            for (int x = box.left; x < box.right; ++x) {
                lit += GetPixel(dc, x, y) != kBackgroundColour;
            }
        }
        return lit;
    };
    // Needs one pixel of exactly this colour. Smoothed glyph edges are mixtures, but the inside of
    // a stroke should carry the pure colour.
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
    // An area right of the labels and fields, where a label drawn too wide or in the wrong place
    // would leave pixels.
    EXPECT_EQ(count_lit(RECT{400, 20, 700, 300}), 0);
    ReleaseDC(window_, dc);
}

TEST_F(MainWindow, ConnectStartsOneSessionWithTheFormsValues) {
    // Spaces in the ID are dropped in the middle as well as at the ends. The password loses its
    // outer spaces and is left with exactly eight characters, the shortest length accepted.
    fill_form(L" 12345 67890 ", L"   eightchr   ");
    // The top left corner of the CONNECT rectangle, which still counts as a hit.
    click(28, 200);
    ASSERT_EQ(launches_, 1);
    ASSERT_TRUE(session_.has_value());
    EXPECT_EQ(session_->host_id, 1234567890u);
    EXPECT_EQ(session_->password, "eightchr");
    // Equal handles mean that window and session share one frame slot, one status and one stop
    // flag. That is how WM_CLOSE at the end of this test is seen through session_->stop.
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
    // The cases sit on the limits: nine digits, ten digits with a leading zero, and seven password
    // characters. The second row has both fields wrong and expects the ID text, so the ID is
    // checked first. In the third the hyphen is accepted, and "  abc  " counts as three
    // characters.
    const Case cases[] = {
        {L"123456789", L"password", kBadIdText},
        {L"0123456789", L"short", kBadIdText},
        {L"12345-67890", L"  abc  ", kShortPasswordText},
        {L"1234567890", L"seven77", kShortPasswordText},
    };
    // The cases share one window, so a refusal must leave the form usable for the next attempt.
    for (const Case& c : cases) {
        fill_form(c.id, c.password);
        click(100, 220);
        EXPECT_EQ(status_text(*ui_), c.status) << c.status;
        EXPECT_EQ(launches_, 0);
        EXPECT_FALSE(ui_->input.has_value());
        EXPECT_TRUE(IsWindowVisible(ui_->id_field));
        EXPECT_TRUE(IsWindowVisible(ui_->password_field));
    }

    // Both values are valid here, so the position of the click is the one thing that can prevent a
    // launch.
    fill_form(L"1234567890", L"password");
    click(100, 236);  // just below the CONNECT hit rectangle
    EXPECT_EQ(launches_, 0);
}

// Tab moves between the fields and Enter presses CONNECT, as on the Linux viewer's form; other
// keys are the fields' own.
TEST_F(MainWindow, TabMovesBetweenTheFieldsAndEnterConnects) {
    fill_form(L"1234567890", L"password");
    auto key_in = [](HWND field, WPARAM key) { return MSG{field, WM_KEYDOWN, key, 0, 0, {}}; };
    EXPECT_FALSE(take_form_key(*ui_, key_in(ui_->id_field, 'A')));
    EXPECT_FALSE(take_form_key(*ui_, key_in(window_, VK_TAB)));
    SetFocus(ui_->id_field);
    if (GetFocus() == ui_->id_field) {  // a window that is not active has no focus to move
        EXPECT_TRUE(take_form_key(*ui_, key_in(ui_->id_field, VK_TAB)));
        EXPECT_EQ(GetFocus(), ui_->password_field);
        EXPECT_TRUE(take_form_key(*ui_, key_in(ui_->password_field, VK_TAB)));
        EXPECT_EQ(GetFocus(), ui_->id_field);
    }
    EXPECT_EQ(launches_, 0);

    fill_form(L"123", L"password");
    EXPECT_TRUE(take_form_key(*ui_, key_in(ui_->password_field, VK_RETURN)));
    EXPECT_EQ(status_text(*ui_), kBadIdText);
    EXPECT_EQ(launches_, 0);
    fill_form(L"1234567890", L"password");
    EXPECT_TRUE(take_form_key(*ui_, key_in(ui_->id_field, VK_RETURN)));
    ASSERT_EQ(launches_, 1);
    EXPECT_EQ(session_->host_id, 1234567890u);
    EXPECT_EQ(session_->password, "password");
    // While the session runs, the keys are the window's, for the host.
    EXPECT_FALSE(take_form_key(*ui_, key_in(window_, VK_RETURN)));
    EXPECT_EQ(launches_, 1);
}

// A move to a screen of 144 DPI: the window takes the suggested rectangle, the form and its
// fields grow by half, the CONNECT button with them; back at 96 DPI everything is as before.
TEST_F(MainWindow, FollowsTheScreensDpi) {
    auto field_box = [&](HWND field) {
        RECT box{};
        GetWindowRect(field, &box);
        // A count of 2 converts the RECT as two points, its top left and bottom right corners,
        // from screen to client coordinates.
        MapWindowPoints(HWND_DESKTOP, window_, reinterpret_cast<POINT*>(&box), 2);
        return box;
    };
    auto change_dpi = [&](unsigned dpi, RECT suggested) {
        // Both words of wParam carry the DPI, and lParam points to the suggested rectangle.
        // Pointing at a parameter works because SendMessageW returns after the window has handled
        // the message.
        SendMessageW(window_, WM_DPICHANGED, MAKEWPARAM(dpi, dpi),
                     reinterpret_cast<LPARAM>(&suggested));
        pump_messages();
    };

    change_dpi(144, RECT{180, 120, 180 + 1440, 120 + 960});
    EXPECT_EQ(ui_->dpi, 144u);
    RECT frame{};
    GetWindowRect(window_, &frame);
    EXPECT_EQ(frame.right - frame.left, 1440);
    EXPECT_EQ(frame.bottom - frame.top, 960);
    // The 96 DPI layout times 1.5: left 28 becomes 42, the ID field's top 88 becomes 132, width
    // 280 becomes 420 and height 28 becomes 42.
    for (auto [field, y] : {std::pair{ui_->id_field, 132L}, std::pair{ui_->password_field, 222L}}) {
        RECT box = field_box(field);
        EXPECT_EQ(box.left, 42);
        EXPECT_EQ(box.top, y);
        EXPECT_EQ(box.right - box.left, 420);
        EXPECT_EQ(box.bottom - box.top, 42);
        // WM_GETFONT answers 0 while a control uses the system font. At 144 DPI the fields must
        // have a font of their own, and back at 96 DPI the ID field returns to 0.
        EXPECT_NE(SendMessageW(field, WM_GETFONT, 0, 0), 0);
    }
    RedrawWindow(window_, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ERASE);
    HDC dc = GetDC(window_);
    // The stripe now ends between rows 8 and 9, which is a height of 6 times 1.5.
    EXPECT_EQ(GetPixel(dc, 500, 8), kAccentColour);
    EXPECT_EQ(GetPixel(dc, 500, 9), kBackgroundColour);
    ReleaseDC(window_, dc);

    fill_form(L"1234567890", L"password");
    click(60, 215);  // the button's place at 96 DPI, now above it
    EXPECT_EQ(launches_, 0);

    change_dpi(96, RECT{120, 80, 120 + 960, 80 + 640});
    EXPECT_EQ(ui_->dpi, 96u);
    RECT box = field_box(ui_->id_field);
    EXPECT_EQ(box.left, 28);
    EXPECT_EQ(box.top, 88);
    EXPECT_EQ(box.right - box.left, 280);
    EXPECT_EQ(SendMessageW(ui_->id_field, WM_GETFONT, 0, 0), 0);

    change_dpi(144, RECT{180, 120, 180 + 1440, 120 + 960});
    // The button's top edge is at 200 * 1.5 = 300, so y 320 hits it. The fields have kept their
    // text through both DPI changes, so they need no refill.
    click(60, 320);
    EXPECT_EQ(launches_, 1);
}

TEST_F(MainWindow, NoThreadLeavesTheFormAndSaysSo) {
    launcher_works_ = false;
    fill_form(L"1234567890", L"password");
    click(60, 215);
    EXPECT_EQ(launches_, 1);
    EXPECT_FALSE(ui_->input.has_value());
    EXPECT_EQ(ui_->stop, nullptr);
    EXPECT_TRUE(IsWindowVisible(ui_->id_field));
    EXPECT_EQ(status_text(*ui_), kNoSessionThreadText);
}

TEST_F(MainWindow, MouseAndKeysBecomeInputEventsWhileControlling) {
    connect();
    host_accepts();
    store_picture(*ui_->frame_slot, 64, 64, protocol::Bytes(64 * 64 * 4, 0));
    AreaSize area = window_picture_area(window_, *ui_);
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
    EXPECT_FALSE(ui_->stop->is_raised());  // the session goes on
    SendMessageW(window_, WM_MOUSEMOVE, 0, point(centre_x + 5, centre_y));
    SendMessageW(window_, WM_KEYDOWN, 'A', 0x001E0001);
    EXPECT_TRUE(sent_events().empty());

    // A click takes control again.
    SendMessageW(window_, WM_LBUTTONDOWN, MK_LBUTTON, point(centre_x, centre_y));
    events = sent_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(pointer(0).buttons, 1);
}

// A session with a 64x64 picture, control taken by a click at its centre.
class ControlledWindow : public MainWindow {
  protected:
    void SetUp() override {
        MainWindow::SetUp();
        connect();
        host_accepts();
        store_picture(*ui_->frame_slot, 64, 64, protocol::Bytes(64 * 64 * 4, 0));
        AreaSize area = window_picture_area(window_, *ui_);
        codec::Rect fit = codec::fit_rect(64, 64, area.width, area.height);
        centre_ = point(static_cast<int>(fit.x + fit.width / 2),
                        static_cast<int>(fit.y + fit.height / 2));
        SendMessageW(window_, WM_LBUTTONDOWN, MK_LBUTTON, centre_);
        SendMessageW(window_, WM_LBUTTONUP, 0, centre_);
        (void)sent_events();
    }

    // Wheel messages carry screen coordinates.
    LPARAM centre_on_screen() {
        const ClientPoint centre = mouse_position(centre_);
        POINT at{centre.x, centre.y};
        ClientToScreen(window_, &at);
        return point(at.x, at.y);
    }

    // Reduces the queued events to their button masks. It expects pointer events alone, as
    // std::get throws on a key.
    std::vector<std::uint8_t> buttons_sent() {
        std::vector<std::uint8_t> buttons;
        for (const auto& event : sent_events()) {
            buttons.push_back(std::get<protocol::Pointer>(event).buttons);
        }
        return buttons;
    }

    LPARAM centre_ = 0;
};

TEST_F(ControlledWindow, RightAndMiddleButtonsAndTheWheel) {
    using Buttons = std::vector<std::uint8_t>;
    SendMessageW(window_, WM_RBUTTONDOWN, MK_RBUTTON, centre_);
    EXPECT_EQ(GetCapture(), window_);
    SendMessageW(window_, WM_RBUTTONUP, 0, centre_);
    EXPECT_EQ(buttons_sent(), (Buttons{2, 0}));
    SendMessageW(window_, WM_MBUTTONDOWN, MK_MBUTTON, centre_);
    SendMessageW(window_, WM_LBUTTONDOWN, MK_LBUTTON | MK_MBUTTON, centre_);
    SendMessageW(window_, WM_MBUTTONUP, MK_LBUTTON, centre_);
    SendMessageW(window_, WM_LBUTTONUP, 0, centre_);
    // The mask is the sum of the buttons held, left 1, right 2, middle 4: middle down gives 4,
    // left joining it 5, middle up 1, left up 0.
    EXPECT_EQ(buttons_sent(), (Buttons{4, 5, 1, 0}));

    SendMessageW(window_, WM_MOUSEWHEEL, MAKEWPARAM(0, 120), centre_on_screen());
    // The distance is a signed value in the high word, so -240 travels as 0xFF10 and must come out
    // negative again.
    SendMessageW(window_, WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(-240)),
                 centre_on_screen());
    SendMessageW(window_, WM_MOUSEHWHEEL, MAKEWPARAM(0, 120), centre_on_screen());
    auto events = sent_events();
    // Three wheel messages but two events: the horizontal one sends nothing.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(std::get<protocol::Pointer>(events[0]).wheel, 120);
    EXPECT_EQ(std::get<protocol::Pointer>(events[1]).wheel, -240);
    EXPECT_NEAR(std::get<protocol::Pointer>(events[0]).x, 32767, 1100);
}

TEST_F(ControlledWindow, AltCombinationsGoToTheHost) {
    // With Alt down Windows sends WM_SYSKEYDOWN, and bit 29 of lParam is set: 0x20380001 is scan
    // code 0x38 with that bit.
    SendMessageW(window_, WM_SYSKEYDOWN, VK_MENU, 0x20380001);
    SendMessageW(window_, WM_SYSKEYDOWN, 'F', 0x20210001);
    SendMessageW(window_, WM_SYSKEYUP, 'F', static_cast<LPARAM>(0xE0210001));
    SendMessageW(window_, WM_SYSKEYDOWN, VK_F4, 0x203E0001);
    SendMessageW(window_, WM_SYSKEYUP, VK_F4, static_cast<LPARAM>(0xE03E0001));
    SendMessageW(window_, WM_KEYUP, VK_MENU, static_cast<LPARAM>(0xC0380001));
    // F10 arrives as a system key even without Alt, so bit 29 is clear here. Windows' default
    // handling would open the menu with it, yet the host must receive it.
    SendMessageW(window_, WM_SYSKEYDOWN, VK_F10, 0x00440001);
    SendMessageW(window_, WM_SYSKEYUP, VK_F10, static_cast<LPARAM>(0xC0440001));
    // Default handling of Alt+F4 may post its close command. Pumping lets it arrive before the
    // stop flag is checked.
    pump_messages();
    EXPECT_EQ(sent_events(),
              (std::vector<InputEvent>{protocol::Key{0x38, 0}, protocol::Key{0x21, 0},
                                       protocol::Key{0x21, 1}, protocol::Key{0x3E, 0},
                                       protocol::Key{0x3E, 1}, protocol::Key{0x38, 1},
                                       protocol::Key{0x44, 0}, protocol::Key{0x44, 1}}));
    EXPECT_FALSE(ui_->stop->is_raised());  // Alt+F4 went to the host
}

TEST_F(ControlledWindow, AltF4ClosesTheWindowOnceTheSessionHasEnded) {
    SendMessageW(window_, WM_LBUTTONDOWN, MK_LBUTTON, centre_);
    ASSERT_EQ(GetCapture(), window_);
    session_.reset();  // the pump has ended: the host or the relay is gone
    // On this tick the window gives up control and the capture because the session is gone, so the
    // Alt+F4 that follows is handled as a close and not as input for the host.
    SendMessageW(window_, WM_TIMER, 1, 0);
    EXPECT_NE(GetCapture(), window_);
    SendMessageW(window_, WM_SYSKEYDOWN, VK_MENU, 0x20380001);
    SendMessageW(window_, WM_SYSKEYDOWN, VK_F4, 0x203E0001);
    pump_messages();
    EXPECT_TRUE(ui_->stop->is_raised());
}

TEST_F(ControlledWindow, NothingIsLeftHeld) {
    // Focus moved away while Ctrl is held.
    SendMessageW(window_, WM_KEYDOWN, VK_CONTROL, 0x001D0001);
    // The release of Ctrl would now go to another window, so the key up is made up here. Control
    // itself survives the loss of focus: the next key is sent without another click.
    SendMessageW(window_, WM_KILLFOCUS, 0, 0);
    EXPECT_EQ(sent_events(),
              (std::vector<InputEvent>{protocol::Key{0x1D, 0}, protocol::Key{0x1D, 1}}));

    // A key and the right button held when Esc is pressed.
    SendMessageW(window_, WM_KEYDOWN, 'A', 0x001E0001);
    SendMessageW(window_, WM_RBUTTONDOWN, MK_RBUTTON, centre_);
    SendMessageW(window_, WM_KEYDOWN, VK_ESCAPE, 0x00010001);
    auto events = sent_events();
    // The two presses, then the releases that Esc causes, keys before buttons.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[2], InputEvent(protocol::Key{0x1E, 1}));
    EXPECT_EQ(std::get<protocol::Pointer>(events[3]).buttons, 0);

    // A key held when the window closes is released before the session is told to stop.
    SendMessageW(window_, WM_LBUTTONDOWN, MK_LBUTTON, centre_);
    SendMessageW(window_, WM_KEYDOWN, VK_SPACE, 0x00390001);
    (void)sent_events();
    SendMessageW(window_, WM_SYSCOMMAND, SC_CLOSE, 0);
    EXPECT_TRUE(ui_->stop->is_raised());
    events = sent_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], InputEvent(protocol::Key{0x39, 1}));
    EXPECT_EQ(std::get<protocol::Pointer>(events[1]).buttons, 0);
}

TEST_F(ControlledWindow, SystemMenuSendsCtrlAltDel) {
    HMENU menu = GetSystemMenu(window_, FALSE);
    // GetMenuState returns all bits set for an unknown item, so this also fails if the command
    // isn't in the menu.
    EXPECT_EQ(GetMenuState(menu, kSendCtrlAltDelCommand, MF_BYCOMMAND) & MF_GRAYED, 0u);
    // Windows keeps the real Ctrl+Alt+Del to itself, so the keys are produced from a menu command.
    // They are released in reverse order, leaving none held on the host.
    SendMessageW(window_, WM_SYSCOMMAND, kSendCtrlAltDelCommand, 0);
    EXPECT_EQ(sent_events(),
              (std::vector<InputEvent>{protocol::Key{0x1D, 0}, protocol::Key{0x38, 0},
                                       protocol::Key{0x53, 2}, protocol::Key{0x53, 3},
                                       protocol::Key{0x38, 1}, protocol::Key{0x1D, 1}}));
}

TEST_F(ControlledWindow, FullScreenWithoutBandAndBack) {
    RECT windowed{};
    GetWindowRect(window_, &windowed);
    SendMessageW(window_, WM_KEYDOWN, VK_CONTROL, 0x001D0001);
    SendMessageW(window_, WM_SYSKEYDOWN, VK_MENU, 0x20380001);
    // With Ctrl and Alt both down Enter comes as WM_KEYDOWN, not as a system key, though bit 29
    // still marks Alt.
    SendMessageW(window_, WM_KEYDOWN, VK_RETURN, 0x201C0001);
    SendMessageW(window_, WM_KEYUP, VK_RETURN, static_cast<LPARAM>(0xE01C0001));
    pump_messages();
    ASSERT_TRUE(ui_->full_screen);
    EXPECT_EQ(GetWindowLongPtrW(window_, GWL_STYLE) & WS_CAPTION, 0);
    MONITORINFO monitor{};
    // GetMonitorInfoW fails unless the size is filled in beforehand.
    monitor.cbSize = sizeof(monitor);
    GetMonitorInfoW(MonitorFromWindow(window_, MONITOR_DEFAULTTONEAREST), &monitor);
    RECT client{};
    GetClientRect(window_, &client);
    EXPECT_EQ(client.right, monitor.rcMonitor.right - monitor.rcMonitor.left);
    EXPECT_EQ(client.bottom, monitor.rcMonitor.bottom - monitor.rcMonitor.top);
    // The picture area is the whole screen; the bottom row maps to the bottom edge.
    EXPECT_EQ(window_picture_area(window_, *ui_),
              (AreaSize{static_cast<std::uint32_t>(client.right),
                        static_cast<std::uint32_t>(client.bottom)}));
    // Ctrl and Alt went to the host, Enter did not.
    EXPECT_EQ(sent_events(),
              (std::vector<InputEvent>{protocol::Key{0x1D, 0}, protocol::Key{0x38, 0}}));

    // Leaves full screen through the menu command instead of the keys, and must restore the
    // caption and the exact earlier rectangle.
    SendMessageW(window_, WM_SYSCOMMAND, kFullScreenCommand, 0);
    pump_messages();
    EXPECT_FALSE(ui_->full_screen);
    EXPECT_NE(GetWindowLongPtrW(window_, GWL_STYLE) & WS_CAPTION, 0);
    RECT back{};
    GetWindowRect(window_, &back);
    EXPECT_EQ(back.left, windowed.left);
    EXPECT_EQ(back.top, windowed.top);
    EXPECT_EQ(back.right, windowed.right);
    EXPECT_EQ(back.bottom, windowed.bottom);
}

// The session writes its outcome from its own thread; before any picture the form is where the
// user reads it, so the render tick repaints the form when the text changes, and only then.
TEST_F(MainWindow, AStatusTheSessionWritesReachesTheFormWithoutAClick) {
    connect();
    auto tick_asks_for_a_repaint = [&] {
        // Clears any repaint already pending, so an update region found after the tick was asked
        // for by that tick. Nothing is pumped in between, which keeps a paint from hiding it.
        ValidateRect(window_, nullptr);
        SendMessageW(window_, WM_TIMER, kRenderTimerId, 0);
        return GetUpdateRect(window_, nullptr, FALSE) != FALSE;
    };
    (void)tick_asks_for_a_repaint();  // whatever the form showed before
    EXPECT_FALSE(tick_asks_for_a_repaint());
    set_status(*ui_->status, "The host did not accept");
    EXPECT_TRUE(tick_asks_for_a_repaint());
    EXPECT_FALSE(tick_asks_for_a_repaint());
    EXPECT_EQ(ui_->form_status, "The host did not accept");
}

TEST_F(MainWindow, RenderTickPresentsTheNewPictureOverTheBandAndTitlesTheWindow) {
    connect();
    set_status(*ui_->status, "Watching");
    SendMessageW(window_, WM_TIMER, kRenderTimerId, 0);
    EXPECT_EQ(window_text(window_), L"Kestrum");  // no picture yet: the form carries the status
    // A picture as wide as the picture area and a quarter as high: bars above and below it.
    AreaSize area = window_picture_area(window_, *ui_);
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
    codec::testing::wait_for_device(*ui_->presenter);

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
        pixels = kestrum::testing::read_screen(window_, client.right, client.bottom);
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

    // Without a new picture the title still follows the status: the connection may be gone.
    set_status(*ui_->status, "Connection lost");
    SendMessageW(window_, WM_TIMER, kRenderTimerId, 0);
    EXPECT_EQ(window_text(window_), L"Connection lost   0 fps   0 kbps   0 ms");

    // After a resize the back buffer follows the client area.
    SetWindowPos(window_, nullptr, 0, 0, 700, 500, SWP_NOMOVE | SWP_NOZORDER);
    pump_messages();
    GetClientRect(window_, &client);
    EXPECT_EQ(ui_->presenter->width(), static_cast<std::uint32_t>(client.right));
    EXPECT_EQ(ui_->presenter->height(), static_cast<std::uint32_t>(client.bottom));

    // Once the session is over the last figures go; the text stays.
    ui_->status->with([](SharedStatus& status) {
        status.period.fps = 30;
        status.ms = 18;
        status.ended = true;
    });
    SendMessageW(window_, WM_TIMER, kRenderTimerId, 0);
    EXPECT_EQ(window_text(window_), L"Connection lost");
}

// However a session ends, the form comes back with the fields as they were and the status of the
// end, so that the user can connect again without starting the viewer again; the next session
// has a frame slot and a status of its own, which the last one can no longer reach.
// Esc while connecting to a relay that never answers calls the attempt off at once (it used to
// last the 30 s connect limit): the form is back with its fields, and CONNECT tries again.
// Closing the window while connecting ends the session thread at once too. The bounds only
// catch a hang.
TEST_F(MainWindow, EscCallsOffConnectingAndTheFormComesBack) {
    testing::SilentRelay relay;
    PumpSettings settings;
    settings.relay.relay = relay.endpoint();
    settings.relay.relay_udp = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 9);
    auto threads = std::make_shared<SessionThreads>();
    ui_->launch_session = session_launcher(settings, threads);
    // Runs the render tick until `done` holds, for at most 5 s.
    auto tick_until = [&](auto done) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done() && std::chrono::steady_clock::now() < give_up) {
            SendMessageW(window_, WM_TIMER, kRenderTimerId, 0);
            pump_messages();
            Sleep(10);
        }
        return done();
    };

    fill_form(L"1234567890", L"password");
    click(60, 215);
    ASSERT_TRUE(ui_->input.has_value());
    ASSERT_TRUE(tick_until([&] { return relay.accepted() == 1; }));
    EXPECT_EQ(status_text(*ui_), kInitialStatusText);
    EXPECT_FALSE(IsWindowVisible(ui_->id_field));

    SendMessageW(window_, WM_KEYDOWN, VK_ESCAPE, 0x00010001);
    SendMessageW(window_, WM_KEYUP, VK_ESCAPE, 0xC0010001);
    EXPECT_TRUE(threads->wait_for(std::chrono::milliseconds(5000)));
    EXPECT_EQ(status_text(*ui_), kCancelledText);
    EXPECT_TRUE(tick_until([&] { return relay.closed() == 1; }));
    SendMessageW(window_, WM_TIMER, kRenderTimerId, 0);
    EXPECT_FALSE(ui_->input.has_value());
    EXPECT_TRUE(IsWindowVisible(ui_->id_field));
    EXPECT_TRUE(IsWindowVisible(ui_->password_field));
    EXPECT_EQ(read_field(ui_->id_field), "1234567890");
    EXPECT_EQ(read_field(ui_->password_field), "password");

    click(60, 215);
    ASSERT_TRUE(ui_->input.has_value());
    ASSERT_TRUE(tick_until([&] { return relay.accepted() == 2; }));
    SendMessageW(window_, WM_CLOSE, 0, 0);
    EXPECT_TRUE(threads->wait_for(std::chrono::milliseconds(5000)));
    EXPECT_TRUE(tick_until([&] { return relay.closed() == 2; }));
}

TEST_F(MainWindow, TheFormComesBackWhenTheSessionEndsAndConnectsAgain) {
    connect();
    EXPECT_EQ(status_text(*ui_), kInitialStatusText);
    set_status(*ui_->status, "Click the picture to control. Esc releases.");
    // Two pictures: the slot then holds the first one's pixels, for the decoder to fill again.
    for (int i = 0; i < 2; ++i) {
        store_picture(*ui_->frame_slot, 64, 32, protocol::Bytes(64 * 32 * 4, 0xFF));
        SendMessageW(window_, WM_TIMER, kRenderTimerId, 0);
    }
    const bool presented = ui_->presenter.has_value();
    const AreaSize area = window_picture_area(window_, *ui_);
    const LPARAM centre =
        point(static_cast<int>(area.width / 2), static_cast<int>(area.height / 2));
    SendMessageW(window_, WM_LBUTTONDOWN, MK_LBUTTON, centre);
    ASSERT_TRUE(ui_->control.controlling());
    SendMessageW(window_, WM_KEYDOWN, VK_SHIFT, 0x002A0001);
    SendMessageW(window_, WM_SYSCOMMAND, kFullScreenCommand, 0);
    ASSERT_TRUE(ui_->full_screen);
    (void)sent_events();

    set_status(*ui_->status, "Connection lost");
    ui_->status->with([](SharedStatus& status) { status.ended = true; });
    SendMessageW(window_, WM_TIMER, kRenderTimerId, 0);
    SendMessageW(window_, WM_TIMER, kRenderTimerId, 0);  // the last picture is not shown again
    EXPECT_FALSE(ui_->input.has_value());
    EXPECT_FALSE(ui_->presenter.has_value());
    EXPECT_FALSE(ui_->full_screen);
    EXPECT_FALSE(ui_->control.controlling());
    EXPECT_NE(GetCapture(), window_);
    EXPECT_TRUE(IsWindowVisible(ui_->id_field));
    EXPECT_TRUE(IsWindowVisible(ui_->password_field));
    EXPECT_NE(GetMenuState(GetSystemMenu(window_, FALSE), kSendCtrlAltDelCommand, MF_BYCOMMAND) &
                  MF_GRAYED,
              0u);
    if (presented) {
        EXPECT_EQ(window_text(window_), L"Connection lost");
    }
    EXPECT_EQ(read_field(ui_->id_field), "1234567890");
    SendMessageW(window_, WM_KEYDOWN, 'A', 0x001E0001);
    EXPECT_TRUE(sent_events().empty());
    // Full screen on the form and back does not bring the last picture back either.
    SendMessageW(window_, WM_SYSCOMMAND, kFullScreenCommand, 0);
    SendMessageW(window_, WM_SYSCOMMAND, kFullScreenCommand, 0);
    SendMessageW(window_, WM_TIMER, kRenderTimerId, 0);
    EXPECT_FALSE(ui_->presenter.has_value());

    const StatusHandle first_status = ui_->status;
    const FrameSlotHandle first_slot = ui_->frame_slot;
    SetWindowTextW(ui_->password_field, L"password!");
    click(60, 215);
    ASSERT_EQ(launches_, 2);
    EXPECT_EQ(session_->host_id, 1234567890u);
    EXPECT_EQ(session_->password, "password!");
    EXPECT_NE(session_->status, first_status);
    EXPECT_NE(session_->frame_slot, first_slot);
    EXPECT_EQ(session_->status, ui_->status);
    EXPECT_EQ(session_->frame_slot, ui_->frame_slot);
    EXPECT_EQ(status_text(*ui_), kInitialStatusText);
    EXPECT_EQ(window_text(window_), L"Kestrum");
    EXPECT_FALSE(IsWindowVisible(ui_->id_field));

    // What the first session still writes is not shown.
    store_picture(*first_slot, 64, 32, protocol::Bytes(64 * 32 * 4, 0xFF));
    set_status(*first_status, "Late news");
    SendMessageW(window_, WM_TIMER, kRenderTimerId, 0);
    EXPECT_FALSE(ui_->presenter.has_value());
    EXPECT_EQ(window_text(window_), L"Kestrum");
    EXPECT_EQ(status_text(*ui_), kInitialStatusText);
}

}  // namespace
}  // namespace kestrum::viewer
