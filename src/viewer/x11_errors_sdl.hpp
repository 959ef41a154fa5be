// What the Linux viewer asks of Xlib when SDL runs on X11.
#pragma once

namespace kestrum::viewer {

// Keeps one harmless X error from ending the process (see the source). Called before SDL
// starts, so that SDL's own handler passes other errors on to Xlib's default one through it,
// and SDL puts it back when it shuts down.
void tolerate_late_wakeups_on_x11();

}  // namespace kestrum::viewer
