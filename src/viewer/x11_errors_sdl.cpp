#include "viewer/x11_errors_sdl.hpp"

#include <X11/Xlib.h>
#include <X11/Xproto.h>

namespace kestrum::viewer {

namespace {

using XErrorHandlerFunction = int (*)(Display*, XErrorEvent*);
XErrorHandlerFunction xlib_default_handler = nullptr;

// SDL on X11 wakes its own event wait with an event sent to the window over a second X
// connection, also while that thread itself dispatches events. When the window has been
// destroyed by the time the server takes such a request, the server answers with BadWindow;
// Xlib reads the answer as SDL closes that connection at shutdown, and its default handler
// ends the process with status 1. Nothing waits for the wakeup any more: the error means
// nothing.
int ignore_wakeups_to_closed_windows(Display* display, XErrorEvent* error) {
    if (error->error_code == BadWindow && error->request_code == X_SendEvent) {
        return 0;
    }
    return xlib_default_handler != nullptr ? xlib_default_handler(display, error) : 0;
}

}  // namespace

void tolerate_late_wakeups_on_x11() {
    if (xlib_default_handler == nullptr) {
        xlib_default_handler = XSetErrorHandler(ignore_wakeups_to_closed_windows);
    }
}

}  // namespace kestrum::viewer
