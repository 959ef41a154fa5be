// The Linux viewer's window driven through SDL events on SDL's offscreen video driver: what the
// form paints, how its fields are typed into, what CONNECT starts, which events reach the host
// and what the render tick draws.

#include <gtest/gtest.h>

#include <SDL.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "protocol/identity.hpp"
#include "viewer/display.hpp"
#include "viewer/form.hpp"
#include "viewer/launch.hpp"
#include "viewer/pump.hpp"
#include "viewer/shared.hpp"
#include "viewer/silent_relay.hpp"
#include "viewer/window_sdl.hpp"

namespace kestrum::viewer {
namespace {

using namespace std::chrono_literals;

class SdlWindow : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        SDL_SetHint(SDL_HINT_VIDEODRIVER, "offscreen");
        SDL_SetHint(SDL_HINT_RENDER_DRIVER, "software");
        auto started = SdlLibraries::start();
        ASSERT_TRUE(started.has_value()) << started.error();
        libraries_ = std::move(*started);
    }
    static void TearDownTestSuite() { libraries_.reset(); }

    void SetUp() override {
        auto created = SdlViewerWindow::create(
            ViewerStore{.dir = "store", .identity = protocol::Identity::generate(), .pins = {}},
            frame_slot_, status_,
            [this](SessionStart start) {
                ++launches_;
                session_.emplace(std::move(start));
                return true;
            },
            kDefaultFontFile);
        ASSERT_TRUE(created.has_value()) << created.error();
        ui_ = std::move(*created);
        ui_->tick();
    }

    void click(int x, int y, std::uint8_t button = SDL_BUTTON_LEFT) {
        SDL_Event event{};
        event.type = SDL_MOUSEBUTTONDOWN;
        event.button.button = button;
        event.button.x = x;
        event.button.y = y;
        ui_->handle(event);
        event.type = SDL_MOUSEBUTTONUP;
        ui_->handle(event);
    }

    void type(const char* text) {
        SDL_Event event{};
        event.type = SDL_TEXTINPUT;
        SDL_strlcpy(event.text.text, text, sizeof(event.text.text));
        ui_->handle(event);
    }

    void key(SDL_Scancode scancode, SDL_Keycode sym, Uint16 mod = KMOD_NONE,
             bool released = false) {
        SDL_Event event{};
        event.type = released ? SDL_KEYUP : SDL_KEYDOWN;
        event.key.keysym.scancode = scancode;
        event.key.keysym.sym = sym;
        event.key.keysym.mod = mod;
        ui_->handle(event);
    }

    void press_and_release(SDL_Scancode scancode, SDL_Keycode sym) {
        key(scancode, sym);
        key(scancode, sym, KMOD_NONE, true);
    }

    std::string status_text() {
        return status_->with([](const SharedStatus& status) { return status.text; });
    }

    // The pixel last presented at (x, y), as R, G, B.
    Rgb pixel(int x, int y) {
        std::uint32_t value = 0;
        SDL_Rect one{x, y, 1, 1};
        EXPECT_EQ(SDL_RenderReadPixels(ui_->renderer(), &one, SDL_PIXELFORMAT_XRGB8888, &value, 4),
                  0)
            << SDL_GetError();
        return Rgb{static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 8),
                   static_cast<std::uint8_t>(value)};
    }

    // How many pixels of the rectangle [x0, x1) x [y0, y1) are drawn in something other than the
    // background (the fields' and the status line's texts, say).
    int lit(int x0, int y0, int x1, int y1) {
        int count = 0;
        for (int y = y0; y < y1; ++y) {
            for (int x = x0; x < x1; ++x) {
                count += pixel(x, y) != kBackgroundRgb;
            }
        }
        return count;
    }

    // What the pump does on the host's Accept: from then on Esc gives control back instead of
    // calling the attempt off.
    void host_accepts() {
        status_->with([](SharedStatus& status) { status.accepted = true; });
    }

    std::vector<InputEvent> sent_events() {
        std::vector<InputEvent> events;
        while (auto event = session_->input.try_next()) {
            events.push_back(*event);
        }
        return events;
    }

    void connect() {
        click(100, 100);
        type("1234567890");
        press_and_release(SDL_SCANCODE_TAB, SDLK_TAB);
        type("password");
        press_and_release(SDL_SCANCODE_RETURN, SDLK_RETURN);
        ASSERT_TRUE(session_.has_value());
    }

    static inline std::unique_ptr<SdlLibraries> libraries_;
    FrameSlotHandle frame_slot_ = make_frame_slot();
    StatusHandle status_ = make_status();
    std::unique_ptr<SdlViewerWindow> ui_;
    int launches_ = 0;
    std::optional<SessionStart> session_;
};

TEST_F(SdlWindow, TitleSizeAndForm) {
    EXPECT_STREQ(SDL_GetWindowTitle(ui_->window()), "Kestrum");
    int width = 0;
    int height = 0;
    SDL_GetRendererOutputSize(ui_->renderer(), &width, &height);
    EXPECT_EQ(width, 960);
    EXPECT_EQ(height, 640);
    EXPECT_EQ(pixel(500, 2), kAccentRgb);
    EXPECT_EQ(pixel(500, 7), kBackgroundRgb);
    EXPECT_EQ(pixel(600, 400), kBackgroundRgb);
    bool accent_in_kestrum = false;
    for (int x = 28; x < 120 && !accent_in_kestrum; ++x) {
        for (int y = 34; y < 50 && !accent_in_kestrum; ++y) {
            accent_in_kestrum = pixel(x, y) == kAccentRgb;
        }
    }
    EXPECT_TRUE(accent_in_kestrum);
}

TEST_F(SdlWindow, TypingPastingAndEditingTheFields) {
    click(100, 100);
    type("123");
    press_and_release(SDL_SCANCODE_BACKSPACE, SDLK_BACKSPACE);
    type("x");  // Ctrl held: a command, not text
    SDL_SetModState(KMOD_LCTRL);
    type("y");
    SDL_SetModState(KMOD_NONE);
    ASSERT_EQ(SDL_SetClipboardText("34 567890\nsecond line"), 0);
    press_and_release(SDL_SCANCODE_HOME, SDLK_HOME);
    press_and_release(SDL_SCANCODE_DELETE, SDLK_DELETE);  // the "1"
    press_and_release(SDL_SCANCODE_END, SDLK_END);
    press_and_release(SDL_SCANCODE_LEFT, SDLK_LEFT);  // before the "x"
    key(SDL_SCANCODE_V, SDLK_v, KMOD_LCTRL);
    press_and_release(SDL_SCANCODE_RIGHT, SDLK_RIGHT);
    press_and_release(SDL_SCANCODE_BACKSPACE, SDLK_BACKSPACE);  // the "x"
    // The ID is now "2" and the pasted line: nine digits, one short.
    press_and_release(SDL_SCANCODE_RETURN, SDLK_RETURN);
    EXPECT_EQ(status_text(), kBadIdText);
    EXPECT_EQ(launches_, 0);

    press_and_release(SDL_SCANCODE_HOME, SDLK_HOME);
    type("1");
    // Shift+Insert pastes too; a click on the password field moves the focus there.
    click(100, 160);
    key(SDL_SCANCODE_INSERT, SDLK_INSERT, KMOD_LSHIFT);
    ui_->tick();
    press_and_release(SDL_SCANCODE_KP_ENTER, SDLK_KP_ENTER);
    EXPECT_EQ(launches_, 1);
    ASSERT_TRUE(session_.has_value());
    EXPECT_EQ(session_->host_id, 1234567890u);
    EXPECT_EQ(session_->password, "34 567890");
}

TEST_F(SdlWindow, ChecksShowTheirTextOnTheFormAndStartNothing) {
    click(100, 100);
    type("1234567890");
    press_and_release(SDL_SCANCODE_TAB, SDLK_TAB);
    type("short");
    click(60, 215);  // CONNECT
    EXPECT_EQ(status_text(), kShortPasswordText);
    EXPECT_EQ(launches_, 0);
    click(27, 215);   // just left of CONNECT
    click(100, 236);  // just below it
    EXPECT_EQ(launches_, 0);
    type("er!");
    click(28, 200);
    EXPECT_EQ(launches_, 1);
    EXPECT_EQ(session_->password, "shorter!");
    // While the session runs a second press on CONNECT starts nothing.
    click(60, 215);
    EXPECT_EQ(launches_, 1);
}

// However a session ends, the form comes back with the fields as they were and the status of the
// end, so that the user can connect again without starting the viewer again; the next session
// has a frame slot and a status of its own, which the last one can no longer reach.
TEST_F(SdlWindow, TheFormComesBackWhenTheSessionEndsAndConnectsAgain) {
    connect();
    EXPECT_EQ(status_text(), kInitialStatusText);
    (void)store_picture(*frame_slot_, 4, 2, protocol::Bytes(4 * 2 * 4, 0xFF));
    set_status(*status_, "Click the picture to control. Esc releases.");
    ui_->tick();
    click(480, 300);
    key(SDL_SCANCODE_LSHIFT, SDLK_LSHIFT, KMOD_LSHIFT);
    (void)sent_events();

    set_status(*status_, "Connection lost");
    status_->with([](SharedStatus& status) { status.ended = true; });
    ui_->tick();
    EXPECT_STREQ(SDL_GetWindowTitle(ui_->window()), "Connection lost");
    EXPECT_EQ(pixel(500, 2), kAccentRgb);  // the form's stripe over the picture
    EXPECT_GT(lit(30, 90, 300, 114), 0);   // the ID is still there
    EXPECT_GT(lit(30, 150, 300, 174), 0);  // and the password
    EXPECT_GT(lit(30, 252, 300, 276), 0);  // the status line
    // Nothing goes to a host that is gone; the focus is on the password, whose end takes text.
    press_and_release(SDL_SCANCODE_A, SDLK_a);
    EXPECT_TRUE(sent_events().empty());
    type("!");

    const StatusHandle first_status = status_;
    const FrameSlotHandle first_slot = frame_slot_;
    click(60, 215);
    ASSERT_EQ(launches_, 2);
    EXPECT_EQ(session_->host_id, 1234567890u);
    EXPECT_EQ(session_->password, "password!");
    EXPECT_NE(session_->status, first_status);
    EXPECT_NE(session_->frame_slot, first_slot);
    EXPECT_EQ(session_->status->with([](const SharedStatus& status) { return status.text; }),
              kInitialStatusText);
    EXPECT_STREQ(SDL_GetWindowTitle(ui_->window()), "Kestrum");

    // What the first session still writes is not shown.
    (void)store_picture(*first_slot, 4, 2, protocol::Bytes(4 * 2 * 4, 0xFF));
    set_status(*first_status, "Late news");
    ui_->tick();
    EXPECT_STREQ(SDL_GetWindowTitle(ui_->window()), "Kestrum");
    EXPECT_EQ(pixel(600, 400), kBackgroundRgb);

    // The new session's picture is, and control can be taken again.
    (void)store_picture(*session_->frame_slot, 4, 2, protocol::Bytes(4 * 2 * 4, 0xFF));
    ui_->tick();
    EXPECT_EQ(pixel(600, 400), (Rgb{255, 255, 255}));
    click(480, 300);
    EXPECT_EQ(sent_events().size(), 2u);
}

// Esc while connecting to a relay that never answers calls the attempt off at once (it used to
// last the 30 s connect limit): the form is back with its fields, and CONNECT tries again.
// Closing the window while connecting ends the session thread at once too. The bounds only
// catch a hang.
TEST_F(SdlWindow, EscCallsOffConnectingAndTheFormComesBack) {
    testing::SilentRelay relay;
    PumpSettings settings;
    settings.relay.relay = relay.endpoint();
    settings.relay.relay_udp = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 9);
    auto threads = std::make_shared<SessionThreads>();
    std::vector<std::string> passwords;
    const SessionLauncher real = session_launcher(settings, threads);
    auto created = SdlViewerWindow::create(
        ViewerStore{.dir = "store", .identity = protocol::Identity::generate(), .pins = {}},
        frame_slot_, status_,
        [&](SessionStart start) {
            passwords.push_back(start.password);
            return real(std::move(start));
        },
        kDefaultFontFile);
    ASSERT_TRUE(created.has_value()) << created.error();
    ui_ = std::move(*created);
    ui_->tick();
    // Ticks until `done` holds, for at most 5 s.
    auto tick_until = [&](auto done) {
        const auto give_up = std::chrono::steady_clock::now() + 5s;
        while (!done() && std::chrono::steady_clock::now() < give_up) {
            ui_->tick();
            std::this_thread::sleep_for(10ms);
        }
        return done();
    };

    click(100, 100);
    type("1234567890");
    press_and_release(SDL_SCANCODE_TAB, SDLK_TAB);
    type("password");
    press_and_release(SDL_SCANCODE_RETURN, SDLK_RETURN);
    ASSERT_TRUE(tick_until([&] { return relay.accepted() == 1; }));
    ui_->tick();
    EXPECT_EQ(status_text(), kInitialStatusText);
    EXPECT_EQ(lit(30, 90, 300, 114), 0);  // the fields are hidden while connecting

    press_and_release(SDL_SCANCODE_ESCAPE, SDLK_ESCAPE);
    EXPECT_TRUE(threads->wait_for(std::chrono::milliseconds(5000)));
    EXPECT_EQ(status_text(), kCancelledText);
    EXPECT_TRUE(tick_until([&] { return relay.closed() == 1; }));
    ui_->tick();
    EXPECT_FALSE(ui_->closed());
    EXPECT_GT(lit(30, 90, 300, 114), 0);   // the ID is back
    EXPECT_GT(lit(30, 150, 300, 174), 0);  // and the password
    EXPECT_GT(lit(30, 252, 300, 276), 0);  // the status line

    // The focus is on the password; CONNECT tries again with the fields as they were.
    type("!");
    press_and_release(SDL_SCANCODE_RETURN, SDLK_RETURN);
    ASSERT_EQ(passwords, (std::vector<std::string>{"password", "password!"}));
    ASSERT_TRUE(tick_until([&] { return relay.accepted() == 2; }));
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    ui_->handle(quit);
    EXPECT_TRUE(ui_->closed());
    EXPECT_TRUE(threads->wait_for(std::chrono::milliseconds(5000)));
    EXPECT_TRUE(tick_until([&] { return relay.closed() == 2; }));
}

TEST_F(SdlWindow, StatusLineRepaintsByItself) {
    // Nothing but the status text is drawn right of the labels' words on its line.
    auto status_lit = [&] { return lit(300, 264, 500, 265); };
    EXPECT_EQ(status_lit(), 0);
    set_status(*status_, "Enter the id and password, and then some more words here");
    ui_->tick();
    EXPECT_GT(status_lit(), 0);
}

TEST_F(SdlWindow, InputReachesTheHostOnlyWhileControlling) {
    connect();
    host_accepts();
    // Before any picture there is nothing to point at; keys wait for control too.
    press_and_release(SDL_SCANCODE_A, SDLK_a);
    EXPECT_TRUE(sent_events().empty());

    // A 1920x1080 picture in 960x604 is drawn at 0, 32 in 960x540.
    (void)store_picture(*frame_slot_, 1920, 1080, protocol::Bytes(1920 * 1080 * 4, 0xFF));
    ui_->tick();
    click(0, 32);
    press_and_release(SDL_SCANCODE_A, SDLK_a);
    press_and_release(SDL_SCANCODE_KP_ENTER, SDLK_KP_ENTER);
    click(480, 300, SDL_BUTTON_RIGHT);
    press_and_release(SDL_SCANCODE_ESCAPE, SDLK_ESCAPE);
    press_and_release(SDL_SCANCODE_B, SDLK_b);
    click(480, 10);  // above the picture: control, but no pointer event

    const std::vector<InputEvent> expected = {
        protocol::Pointer{0, 0, 1, 0},
        protocol::Pointer{0, 0, 0, 0},
        protocol::Key{0x1E, 0},
        protocol::Key{0x1E, protocol::Key::kReleased},
        protocol::Key{0x1C, protocol::Key::kExtended},
        protocol::Key{0x1C, protocol::Key::kExtended | protocol::Key::kReleased},
        protocol::Pointer{32767, 32524, 2, 0},
        protocol::Pointer{32767, 32524, 0, 0},
    };
    EXPECT_EQ(sent_events(), expected);
    EXPECT_FALSE(ui_->stop_flag()->is_raised());  // Esc gave control back; the session goes on
}

// While controlling, Alt+F4 goes to the host; once the session has ended it closes the window.
TEST_F(SdlWindow, AltF4ClosesTheWindowOnceTheSessionHasEnded) {
    connect();
    (void)store_picture(*frame_slot_, 1920, 1080, protocol::Bytes(1920 * 1080 * 4, 0xFF));
    ui_->tick();
    click(480, 300);
    key(SDL_SCANCODE_LALT, SDLK_LALT, KMOD_LALT);
    key(SDL_SCANCODE_F4, SDLK_F4, KMOD_LALT);
    EXPECT_FALSE(ui_->closed());
    const std::vector<InputEvent> expected = {
        protocol::Pointer{32767, 32524, 1, 0},
        protocol::Pointer{32767, 32524, 0, 0},
        protocol::Key{0x38, 0},
        protocol::Key{0x3E, 0},
    };
    EXPECT_EQ(sent_events(), expected);
    key(SDL_SCANCODE_F4, SDLK_F4, KMOD_LALT, true);

    session_.reset();  // the pump has ended: the host or the relay is gone
    ui_->tick();
    key(SDL_SCANCODE_F4, SDLK_F4, KMOD_LALT);
    EXPECT_TRUE(ui_->closed());
    EXPECT_TRUE(ui_->stop_flag()->is_raised());
}

TEST_F(SdlWindow, RenderTickDrawsTheNewPictureOverTheBandAndTitlesTheWindow) {
    connect();
    set_status(*status_, "Click the picture to control. Esc releases.");
    status_->with([](SharedStatus& status) {
        status.period.fps = 30;
        status.period.kbps = 412;
        status.ms = 18;
    });
    // A red 4x2 picture: twice as wide as high, so 960x480 at y 62 in the 960x604 area.
    protocol::Bytes red;
    for (int i = 0; i < 8; ++i) {
        red.insert(red.end(), {0, 0, 255, 255});
    }
    (void)store_picture(*frame_slot_, 4, 2, red);
    ui_->tick();
    EXPECT_EQ(pixel(480, 61), kBackgroundRgb);  // the bar above the picture
    EXPECT_EQ(pixel(0, 62), (Rgb{255, 0, 0}));
    EXPECT_EQ(pixel(959, 541), (Rgb{255, 0, 0}));
    EXPECT_EQ(pixel(480, 542), kBackgroundRgb);  // below it
    EXPECT_EQ(pixel(480, 620), kBackgroundRgb);  // the band
    EXPECT_EQ(std::string(SDL_GetWindowTitle(ui_->window())),
              "Click the picture to control. Esc releases.   30 fps   412 kbps   18 ms");
}

TEST_F(SdlWindow, TitleFollowsTheStatusAfterThePicturesStop) {
    connect();
    set_status(*status_, "Click the picture to control. Esc releases.");
    ui_->tick();
    EXPECT_STREQ(SDL_GetWindowTitle(ui_->window()), "Kestrum");  // no picture yet

    (void)store_picture(*frame_slot_, 2, 2, protocol::Bytes(2 * 2 * 4, 0xFF));
    status_->with([](SharedStatus& status) { status.period.fps = 30; });
    ui_->tick();
    EXPECT_EQ(std::string(SDL_GetWindowTitle(ui_->window())),
              "Click the picture to control. Esc releases.   30 fps   0 kbps   0 ms");

    // The relay went away: no picture will come again, the title still says so.
    set_status(*status_, "Connection lost");
    status_->with([](SharedStatus& status) { status.period.fps = 0; });
    ui_->tick();
    EXPECT_EQ(std::string(SDL_GetWindowTitle(ui_->window())),
              "Connection lost   0 fps   0 kbps   0 ms");

    // Once the session is over the last figures go; the text stays.
    status_->with([](SharedStatus& status) {
        status.period.fps = 30;
        status.ms = 18;
        status.ended = true;
    });
    ui_->tick();
    EXPECT_STREQ(SDL_GetWindowTitle(ui_->window()), "Connection lost");
}

TEST_F(SdlWindow, PictureIsFittedAgainWhenTheWindowChangesSize) {
    connect();
    protocol::Bytes red;
    for (int i = 0; i < 8; ++i) {
        red.insert(red.end(), {0, 0, 255, 255});
    }
    (void)store_picture(*frame_slot_, 4, 2, red);
    ui_->tick();
    SDL_SetWindowSize(ui_->window(), 400, 336);
    SDL_Event event;
    while (SDL_PollEvent(&event) != 0) {
        ui_->handle(event);
    }
    int width = 0;
    int height = 0;
    SDL_GetRendererOutputSize(ui_->renderer(), &width, &height);
    EXPECT_EQ(width, 400);
    EXPECT_EQ(height, 336);
    // The same picture at once, now 400x200 at y 50 in the 400x300 area.
    EXPECT_EQ(pixel(200, 49), kBackgroundRgb);
    EXPECT_EQ(pixel(0, 50), (Rgb{255, 0, 0}));
    EXPECT_EQ(pixel(399, 249), (Rgb{255, 0, 0}));
    EXPECT_EQ(pixel(200, 250), kBackgroundRgb);
    EXPECT_EQ(pixel(200, 320), kBackgroundRgb);

    protocol::Bytes green;
    for (int i = 0; i < 8; ++i) {
        green.insert(green.end(), {0, 255, 0, 255});
    }
    (void)store_picture(*frame_slot_, 4, 2, green);
    ui_->tick();
    EXPECT_EQ(pixel(200, 150), (Rgb{0, 255, 0}));
    EXPECT_EQ(pixel(200, 250), kBackgroundRgb);
}

}  // namespace
}  // namespace kestrum::viewer
