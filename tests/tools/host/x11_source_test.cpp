#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "colour_convert.hpp"
#include "scan_codes.hpp"
#include "video_source.hpp"

// Last: Xlib's macros (None, Bool, Status) would otherwise rewrite names in the headers above.
#include <X11/Xlib.h>
#include <X11/cursorfont.h>

// POSIX leaves it to the program to declare this; it hands the test's own environment on to Xvfb.
extern char** environ;

namespace kestrum::tools {
namespace {

// The extended flag is part of the key's identity: 0x48 alone is 72, extended it is 103. Codes
// without a key must give nothing instead of some default.
TEST(ScanCodes, SetOneCodesMapToEvdevKeys) {
    const struct {
        std::uint16_t scan;
        bool extended;
        std::optional<std::uint16_t> key;
    } cases[] = {
        {0x01, false, 1},   // escape
        {0x1C, false, 28},  // enter
        {0x1C, true, 96},   // keypad enter
        {0x1D, false, 29},  // left control
        {0x1D, true, 97},   // right control
        {0x39, false, 57},  // space
        {0x48, false, 72},  // keypad 8
        {0x48, true, 103},  // up
        {0x53, true, 111},  // delete
        {0x57, false, 87},  // F11
        {0x5B, true, 125},  // left meta
        {0x00, false, std::nullopt},
        {0x60, false, std::nullopt},
        {0x10, true, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(evdev_key_of_scan_code(c.scan, c.extended), c.key)
            << std::hex << c.scan << (c.extended ? " extended" : "");
    }
}

TEST(ColourConvert, BgrxPixelsBecomeLimitedRangeI420) {
    // Limited range puts black at luma 16 and white at 235, with 128 as neutral chroma. Pure red
    // gives 16 + 65.5, about 82, and the full 240 in v.
    const struct {
        std::uint8_t b, g, r;
        int y, u, v;
    } cases[] = {
        {255, 255, 255, 235, 128, 128},
        {0, 0, 0, 16, 128, 128},
        {0, 0, 255, 82, 90, 240},
        {255, 0, 0, 41, 240, 110},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> pixels(4 * 4 * 4);
        for (std::size_t i = 0; i < pixels.size(); i += 4) {
            pixels[i] = c.b;
            pixels[i + 1] = c.g;
            pixels[i + 2] = c.r;
        }
        Picture picture(4, 4);
        // 16 is the length of a row in bytes: 4 pixels of 4 bytes. The fourth byte of each pixel
        // stays 0 and must not matter.
        bgrx_to_i420(pixels.data(), 16, picture);
        EXPECT_NEAR(picture.y[5], c.y, 1);
        EXPECT_NEAR(picture.u[0], c.u, 1);
        EXPECT_NEAR(picture.v[0], c.v, 1);
    }
}

// A private Xvfb, so that drawing, pointer moves and key presses disturb nobody else.
class PrivateDisplay {
  public:
    PrivateDisplay() {
        int fds[2];
        if (::pipe(fds) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> args = {"Xvfb", "-displayfd", "3",         "-screen",
                                         "0",    "320x240x24", "-nolisten", "tcp"};
        std::vector<char*> argv;
        for (auto& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        if (::posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        char number[32] = {};
        std::size_t got = 0;
        while (pid_ > 0 && got < sizeof number - 1) {
            const auto n = ::read(fds[0], number + got, sizeof number - 1 - got);
            if (n <= 0) {
                break;
            }
            got += static_cast<std::size_t>(n);
            if (std::string_view(number, got).find('\n') != std::string_view::npos) {
                break;
            }
        }
        ::close(fds[0]);
        std::string text(number, got);
        if (!text.empty() && text.back() == '\n') {
            name_ = ":" + text.substr(0, text.size() - 1);
        }
    }
    ~PrivateDisplay() { stop(); }
    // Ends the server, as when the X session of the host's user ends.
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    const std::string& name() const { return name_; }

  private:
    pid_t pid_ = -1;
    std::string name_;
};

class X11Capture : public ::testing::Test {
  protected:
    void SetUp() override {
        if (display.name().empty()) {
            GTEST_SKIP() << "Xvfb is not available";
        }
        x = XOpenDisplay(display.name().c_str());
        ASSERT_NE(x, nullptr);
        source = make_x11_source(display.name().c_str());
        ASSERT_TRUE(source);
    }
    // Runs after a skipped or failed SetUp too, so x may still be null. The source goes first,
    // while its server is still running.
    void TearDown() override {
        source.reset();
        if (x) {
            XCloseDisplay(x);
        }
    }

    PrivateDisplay display;
    Display* x = nullptr;
    std::unique_ptr<VideoSource> source;
};

TEST_F(X11Capture, CapturesTheScreenInItsColours) {
    EXPECT_EQ(source->width(), 320);
    EXPECT_EQ(source->height(), 240);
    const Window root = DefaultRootWindow(x);
    XGCValues values{};
    values.foreground = 0xFF0000;  // red in a 24-bit TrueColor visual
    GC gc = XCreateGC(x, root, GCForeground, &values);
    XFillRectangle(x, root, gc, 0, 0, 160, 240);
    values.foreground = 0xFFFFFF;
    XChangeGC(x, gc, GCForeground, &values);
    XFillRectangle(x, root, gc, 160, 0, 160, 240);
    XFreeGC(x, gc);
    // Makes sure that the server has drawn everything before the source captures over its own
    // connection.
    XSync(x, False);

    Picture picture;
    ASSERT_TRUE(source->capture(picture));
    ASSERT_EQ(picture.width, 320);
    ASSERT_EQ(picture.height, 240);
    // Row 120, column 80, in the red left half. The chroma planes have half the width and height,
    // so the same spot is row 60, column 40 of a 160 wide plane.
    EXPECT_NEAR(picture.y[120 * 320 + 80], 82, 2);
    EXPECT_NEAR(picture.v[60 * 160 + 40], 240, 2);
    EXPECT_NEAR(picture.y[120 * 320 + 240], 235, 2);
}

TEST_F(X11Capture, InjectsPointerAndKeys) {
    // Coordinates run from 0 to 65535 over the whole screen: 32767 lands on column 159 of 320 and
    // 65535 on the last row, 239, not one past it.
    source->pointer(65535 / 2, 65535, 0, 0);
    Window root_return, child;
    int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
    unsigned mask = 0;
    // Asked over the test's connection without any wait, so pointer() must have put its event
    // through to the server by the time it returns.
    XQueryPointer(x, DefaultRootWindow(x), &root_return, &child, &root_x, &root_y, &win_x, &win_y,
                  &mask);
    EXPECT_EQ(root_x, 159);
    EXPECT_EQ(root_y, 239);

    source->pointer(0, 0, 1, 0);
    XQueryPointer(x, DefaultRootWindow(x), &root_return, &child, &root_x, &root_y, &win_x, &win_y,
                  &mask);
    EXPECT_NE(mask & Button1Mask, 0u);
    source->pointer(0, 0, 0, 0);
    XQueryPointer(x, DefaultRootWindow(x), &root_return, &child, &root_x, &root_y, &win_x, &win_y,
                  &mask);
    EXPECT_EQ(mask & Button1Mask, 0u);

    // The keymap is one bit for each of 256 keycodes: keycode 38 is bit 6 of byte 4.
    auto key_down = [&](int keycode) {
        char keys[32];
        XQueryKeymap(x, keys);
        return (keys[keycode / 8] & (1 << (keycode % 8))) != 0;
    };
    source->key(0x1E, 0);  // A pressed
    // X keycodes are the evdev codes plus 8, and scan code 0x1E is evdev 30. In the flags, 1 means
    // released and 2 extended, so 3 releases an extended key.
    EXPECT_TRUE(key_down(30 + 8));
    source->key(0x1E, 1);
    EXPECT_FALSE(key_down(30 + 8));
    source->key(0x48, 2);  // up arrow, extended
    EXPECT_TRUE(key_down(103 + 8));
    source->key(0x48, 3);
    EXPECT_FALSE(key_down(103 + 8));
}

TEST_F(X11Capture, InjectsEveryButtonAndTheWheelAndReleasesWhatIsLeftHeld) {
    const Window root = DefaultRootWindow(x);
    XSelectInput(x, root, ButtonPressMask);
    XSync(x, False);
    auto buttons_held = [&] {
        Window root_return, child;
        int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
        unsigned mask = 0;
        XQueryPointer(x, root, &root_return, &child, &root_x, &root_y, &win_x, &win_y, &mask);
        // Modifiers and the wheel's buttons are masked out, so only the three real buttons are
        // compared.
        return mask & (Button1Mask | Button2Mask | Button3Mask);
    };
    // Wheel clicks as presses of buttons 4 (up) and 5 (down) seen since the last call.
    auto wheel_clicks = [&] {
        // The sync brings in the events of clicks already made, so XPending sees all of them.
        XSync(x, False);
        int clicks = 0;
        while (XPending(x) > 0) {
            XEvent event;
            XNextEvent(x, &event);
            if (event.type == ButtonPress && event.xbutton.button == 4) {
                ++clicks;
            } else if (event.type == ButtonPress && event.xbutton.button == 5) {
                --clicks;
            }
        }
        return clicks;
    };

    // The buttons are the whole state, not a change: going from 2 to 4 has to release the right
    // button as well as press the middle one. Bits 2 and 4 are X's buttons 3 and 2.
    const struct {
        std::uint8_t buttons;
        unsigned mask;
    } button_cases[] = {
        {2, Button3Mask}, {4, Button2Mask}, {7, Button1Mask | Button2Mask | Button3Mask}, {0, 0}};
    for (const auto& c : button_cases) {
        source->pointer(100, 100, c.buttons, 0);
        EXPECT_EQ(buttons_held(), c.mask) << int(c.buttons);
    }
    (void)wheel_clicks();

    // 120 units make one click and the rest is carried over: the first 60 gives nothing, the
    // second completes a click, and -30 followed by -90 makes one click down.
    const struct {
        std::int16_t wheel;
        int clicks;
    } wheel_cases[] = {{120, 1}, {-360, -3}, {60, 0}, {60, 1}, {-30, 0}, {-90, -1}, {0, 0}};
    for (const auto& c : wheel_cases) {
        source->pointer(100, 100, 0, c.wheel);
        EXPECT_EQ(wheel_clicks(), c.clicks) << c.wheel;
    }

    auto key_down = [&](int keycode) {
        char keys[32];
        XQueryKeymap(x, keys);
        return (keys[keycode / 8] & (1 << (keycode % 8))) != 0;
    };
    // Holds the left and right buttons and control, while A is already up again when release_all
    // comes.
    source->pointer(100, 100, 3, 0);
    source->key(0x1D, 0);  // left control
    source->key(0x1E, 0);  // A
    source->key(0x1E, 1);
    source->release_all();
    EXPECT_EQ(buttons_held(), 0u);
    EXPECT_FALSE(key_down(29 + 8));

    // A source dropped with a key held releases it too.
    source->key(0x38, 0);  // left alt
    EXPECT_TRUE(key_down(56 + 8));
    source.reset();
    XSync(x, False);
    EXPECT_FALSE(key_down(56 + 8));
}

// Runs xrandr on the display; false when it is not installed or fails.
bool run_xrandr(const std::string& display, std::vector<std::string> args) {
    args.insert(args.begin(), {"xrandr", "-display", display});
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, "xrandr", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    return spawned == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// Sets the screen to a mode of that size, as a user changing the resolution does.
bool set_screen_size(const std::string& display, int width, int height) {
    const std::string name = std::to_string(width) + "x" + std::to_string(height);
    auto number = [](int value) { return std::to_string(value); };
    (void)run_xrandr(display, {"--newmode", name, "2.5", number(width), number(width + 10),
                               number(width + 20), number(width + 30), number(height),
                               number(height + 5), number(height + 10), number(height + 15)});
    (void)run_xrandr(display, {"--addmode", "screen", name});
    return run_xrandr(display, {"--output", "screen", "--mode", name});
}

// The size is noticed from an event that comes in with the server's other answers: a few
// captures at most.
std::optional<Picture> capture_at(VideoSource& source, int width, int height) {
    Picture picture;
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (source.capture(picture) && picture.width == width && picture.height == height) {
            return picture;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

TEST_F(X11Capture, FollowsTheScreenToANewSizeWithPicturesAndPointer) {
    if (!set_screen_size(display.name(), 200, 150)) {
        GTEST_SKIP() << "xrandr (x11-xserver-utils) cannot change the screen's size";
    }
    const Window root = DefaultRootWindow(x);
    XGCValues values{};
    values.foreground = 0xFFFFFF;
    GC gc = XCreateGC(x, root, GCForeground, &values);
    auto fill_white = [&](int width, int height) {
        XFillRectangle(x, root, gc, 0, 0, static_cast<unsigned>(width),
                       static_cast<unsigned>(height));
        XSync(x, False);
    };
    auto pointer_at = [&] {
        Window root_return, child;
        int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
        unsigned mask = 0;
        XQueryPointer(x, root, &root_return, &child, &root_x, &root_y, &win_x, &win_y, &mask);
        return std::pair{root_x, root_y};
    };

    // Smaller, larger again, odd-sized (the picture drops the last column and row) and too
    // small to encode, after which a usable size brings the pictures back.
    const struct {
        int screen_width, screen_height;
        int width, height;  // of the picture; 0 for none
    } cases[] = {{200, 150, 200, 150},
                 {320, 240, 320, 240},
                 {201, 151, 200, 150},
                 {10, 10, 0, 0},
                 {320, 240, 320, 240}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.screen_width) + "x" + std::to_string(c.screen_height));
        ASSERT_TRUE(set_screen_size(display.name(), c.screen_width, c.screen_height));
        fill_white(c.screen_width, c.screen_height);
        if (c.width == 0) {
            Picture picture;
            for (int attempt = 0; attempt < 3; ++attempt) {
                EXPECT_FALSE(source->capture(picture).has_value());
            }
            continue;
        }
        auto picture = capture_at(*source, c.width, c.height);
        ASSERT_TRUE(picture.has_value());
        EXPECT_EQ(source->width(), c.width);
        EXPECT_EQ(source->height(), c.height);
        // The whole picture is the screen's, down to its far corner.
        EXPECT_NEAR(picture->y.back(), 235, 2);
        EXPECT_NEAR(picture->y.front(), 235, 2);

        source->pointer(65535, 65535, 0, 0);
        EXPECT_EQ(pointer_at(), (std::pair{c.width - 1, c.height - 1}));
        source->pointer(65535 / 2, 0, 0, 0);
        EXPECT_EQ(pointer_at(), (std::pair{(c.width - 1) / 2, 0}));
    }
    XFreeGC(x, gc);

    // A ConfigureNotify another client sends is not the server's word on the size.
    XEvent fake{};
    fake.xconfigure.type = ConfigureNotify;
    fake.xconfigure.event = root;
    fake.xconfigure.window = root;
    fake.xconfigure.width = 100;
    fake.xconfigure.height = 100;
    XSendEvent(x, root, False, StructureNotifyMask, &fake);
    XSync(x, False);
    Picture picture;
    for (int attempt = 0; attempt < 3; ++attempt) {
        ASSERT_TRUE(source->capture(picture));
        EXPECT_EQ(picture.width, 320);
    }
}

// Xlib's own handlers would end the process here; the source stops giving pictures and says
// why, input is dropped, and it closes without a crash or a wait. The break is met on a
// capture thread, as in the host, and the rest happens on another.
TEST_F(X11Capture, DisplayThatGoesAwayEndsThePicturesWithAReason) {
    Picture picture;
    ASSERT_TRUE(source->capture(picture));
    source->key(0x1E, 0);  // A held when the display goes
    EXPECT_FALSE(source->gone().has_value());
    XCloseDisplay(x);  // the test's own connection would meet the break as well
    x = nullptr;
    display.stop();

    std::thread capturing([&] {
        for (int attempt = 0; attempt < 3; ++attempt) {
            EXPECT_FALSE(source->capture(picture).has_value());
        }
    });
    capturing.join();
    ASSERT_TRUE(source->gone().has_value());
    EXPECT_NE(source->gone()->find("the X display went away"), std::string::npos);
    source->pointer(100, 100, 1, 120);
    source->key(0x1E, 1);
    source->release_all();
    (void)source->take_cursor_image();
    source.reset();
}

TEST_F(X11Capture, ReportsTheCursorImageOnceAndItsPosition) {
    auto image = source->take_cursor_image();
    ASSERT_TRUE(image.has_value());
    EXPECT_GE(image->width, 1u);
    EXPECT_LE(image->width, 256u);
    EXPECT_EQ(image->pixels.size(), std::size_t{image->width} * image->height * 4);
    // Tighter than the width limit alone: a 128 by 128 image would take 65,536 bytes, one too
    // many.
    EXPECT_LE(image->pixels.size(), 65535u);
    EXPECT_FALSE(source->take_cursor_image().has_value());

    XWarpPointer(x, None, DefaultRootWindow(x), 0, 0, 0, 0, 100, 50);
    XSync(x, False);
    Picture picture;
    // The position is read after a capture, which is what brings it up to date.
    ASSERT_TRUE(source->capture(picture));
    EXPECT_EQ(source->cursor().x, 100);
    EXPECT_EQ(source->cursor().y, 50);

    // A new shape is noticed by the next capture and handed over once.
    const Cursor hand = XCreateFontCursor(x, XC_hand2);
    XDefineCursor(x, DefaultRootWindow(x), hand);
    XSync(x, False);
    ASSERT_TRUE(source->capture(picture));
    auto changed = source->take_cursor_image();
    // The cursor is cleaned up before the assertions, so that a failing one cannot skip it. The
    // shape changes back here, but no capture follows to notice it, so the last check still finds
    // nothing.
    XUndefineCursor(x, DefaultRootWindow(x));
    XFreeCursor(x, hand);
    ASSERT_TRUE(changed.has_value());
    EXPECT_NE(changed->pixels, image->pixels);
    EXPECT_FALSE(source->take_cursor_image().has_value());
}

}  // namespace
}  // namespace kestrum::tools
