// SDL's X11 driver on the test run's display: the one X error the viewer lets pass, and that the
// others still end the process as Xlib's default handler does.

#include <gtest/gtest.h>

#include "viewer/window_sdl.hpp"

#include <SDL_syswm.h>
#include <X11/Xlib.h>

#include <cstdlib>

namespace kestrum::viewer {
namespace {

TEST(SdlOnX11, AnEventSentToAWindowThatIsGoneEndsNothingAndOtherErrorsStillDo) {
    if (std::getenv("DISPLAY") == nullptr) {
        GTEST_SKIP() << "no X display";
    }
    // Opened first and kept: with no client left, the X server resets and refuses connections
    // for a moment.
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11");
    auto libraries = SdlLibraries::start();
    ASSERT_TRUE(libraries.has_value()) << libraries.error();
    SDL_Window* window = SDL_CreateWindow("gone", 0, 0, 64, 64, SDL_WINDOW_HIDDEN);
    ASSERT_NE(window, nullptr) << SDL_GetError();
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    ASSERT_EQ(SDL_GetWindowWMInfo(window, &info), SDL_TRUE) << SDL_GetError();
    const Window gone = info.info.x11.window;
    SDL_DestroyWindow(window);
    // SDL puts back the handler it found when it started.
    libraries->reset();

    // What SDL's second connection does when its wakeup reaches the server late.
    XEvent wakeup{};
    wakeup.xclient.type = ClientMessage;
    wakeup.xclient.window = gone;
    wakeup.xclient.format = 8;
    XSendEvent(other, gone, False, NoEventMask, &wakeup);
    XSync(other, False);

    EXPECT_EXIT(
        {
            Display* own = XOpenDisplay(nullptr);
            XWindowAttributes attributes;
            XGetWindowAttributes(own, gone, &attributes);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(1), "BadWindow");
    XCloseDisplay(other);
}

}  // namespace
}  // namespace kestrum::viewer
