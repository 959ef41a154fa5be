#!/usr/bin/env bash
# The Linux viewer on Wayland without a GPU: a weston compositor (its X11 back end, on an Xvfb
# display this script starts for itself) shows kestrum-viewer, which runs on SDL's Wayland
# driver; kestrum-relay and kestrum-host run natively on loopback. xdotool types and clicks into
# weston's window, which hands the input on to the viewer, while screenshots and the host's
# input log show what happened.
#
# usage: viewer-wayland-e2e.sh RELAY HOST VIEWER WORK_DIR
# Exits 77 (skipped) without weston. Screenshots are kept in WORK_DIR/artifacts. Every wait is
# bounded; everything started here is stopped on exit.
set -euo pipefail

if [ $# -ne 4 ]; then
    echo "usage: $0 RELAY HOST VIEWER WORK_DIR" >&2
    exit 2
fi
relay_program=$1
host_program=$2
viewer_program=$3
work=$4

step_timeout=60
password="e2e-Pass-$RANDOM$RANDOM"
# shellcheck source=e2e-common.sh
source "$(dirname "$0")/e2e-common.sh"

if ! command -v weston >/dev/null; then
    echo "weston is not installed: skipped" >&2
    exit 77
fi
for program in "$relay_program" "$host_program" "$viewer_program"; do
    [ -x "$program" ] || fail "$program is missing: build the Linux target first"
done
require_tools Xvfb xdotool import convert ss xdpyinfo

prepare_work_dir

# --- a display and a compositor of its own ---------------------------------------------------

start_private_display 1280x800
# A short path: the compositor's socket lives there, and socket paths are short.
XDG_RUNTIME_DIR=$(mktemp -d /tmp/kestrum-wayland.XXXXXX)
export XDG_RUNTIME_DIR
stop_extras() { rm -rf "$XDG_RUNTIME_DIR"; }
export WAYLAND_DISPLAY=kestrum-e2e
# No panel: its launchers would take a stray click and start a terminal.
printf '[shell]\npanel-position=none\n' >"$work/weston.ini"
weston --config="$work/weston.ini" --backend=x11-backend.so --use-pixman \
    --socket="$WAYLAND_DISPLAY" --width=1280 --height=800 --idle-time=0 >"$work/weston.log" 2>&1 &
pids+=($!)
wait_for "weston's socket" test -S "$XDG_RUNTIME_DIR/$WAYLAND_DISPLAY"
viewer_window=root  # screenshots of the whole display, weston's window at its top left
note "weston on $DISPLAY, Wayland display $WAYLAND_DISPLAY"

# --- relay and host --------------------------------------------------------------------------

start_relay_and_host

# --- the viewer ------------------------------------------------------------------------------

note "the viewer opens its form on Wayland"
(
    set +e
    APPDATA=$work/appdata KESTRUM_RELAY=$relay_tcp KESTRUM_RELAY_UDP=$relay_udp \
        SDL_VIDEODRIVER=wayland timeout 300 "$viewer_program" \
        >>"$work/viewer.out" 2>>"$work/viewer.err"
    echo $? >"$work/viewer.status"
) &
pids+=($!)

# Where weston put the viewer: the top left corner of the amber stripe, the form's topmost
# amber pixels (weston's own panel has none).
find_form() {
    screenshot "$artifacts/form.png" || return 1
    [ ! -e "$work/viewer.status" ] || fail "the viewer ended: $(cat "$work/viewer.err")"
    read -r form_x form_y < <(convert "$artifacts/form.png" -fill black \
        +opaque "rgb(232,163,23)" -trim -format '%X %Y\n' info: 2>/dev/null |
        tr -d '+') || return 1
    [ -n "${form_x:-}" ] && [ "$form_x" -gt 0 ] &&
        near "$(pixel "$artifacts/form.png" $((form_x + 500)) $((form_y + 2)))" 232 163 23 2
}
wait_for "the form's amber stripe on weston's screen" find_form
note "the form is at $form_x,$form_y"
near "$(pixel "$artifacts/form.png" $((form_x + 500)) $((form_y + 300)))" 18 17 14 2 ||
    fail "the form's background is not 18 17 14"

# The pointer is moved first and the click comes after weston has seen the move: a click that
# overtakes its move lands where the pointer was, such as on the launcher in weston's panel.
click_in_viewer() {  # x, y in the viewer's client area, optional button
    xdotool mousemove "$((form_x + $1))" "$((form_y + $2))"
    sleep 0.3
    xdotool click "${3:-1}"
    sleep 0.3
}

click_in_viewer 100 100
xdotool type --delay 30 "$host_id_text"
click_in_viewer 100 160
xdotool type --delay 30 "$password"
sleep 0.3
click_in_viewer 60 215

picture_shown() {
    screenshot "$work/screen.png" || return 1
    convert "$work/screen.png" -crop "960x640+$form_x+$form_y" +repage "$artifacts/session.png"
    # In a subshell: a picture not there yet fails the check, not the script.
    ! near "$(pixel "$artifacts/session.png" 500 2)" 232 163 23 8 &&
        (check_fitted_picture "$artifacts/session.png" 960 640) 2>/dev/null
}
wait_for "the host's picture fitted above the band" picture_shown
check_fitted_picture "$artifacts/session.png" 960 640

note "a click on the picture and the key a reach the host"
click_in_viewer $((fit_x + fit_w * 7 / 16)) $((fit_y + fit_h / 2))
wait_for "a pointer press and release in the host's log" \
    input_log_has '"type":"pointer".*"buttons":0'
grep -q '"type":"pointer".*"buttons":1' "$work/input.jsonl" ||
    fail "no pointer press in the host's log"
xdotool key a
wait_for "the key a (scan 30) pressed and released" \
    input_log_has '"type":"key","scan":30,"flags":1,'
xdotool key Escape
sleep 0.5

note "closing the window says goodbye to the host and ends the viewer"
xdotool key alt+F4
exit_status_within "$work/viewer.status" 30 || fail "the viewer did not end within 30 s of Alt+F4"
[ "$(cat "$work/viewer.status")" = 0 ] ||
    fail "the viewer ended with status $(cat "$work/viewer.status")"
wait_for "the host to hear the viewer's Bye" grep -q "the viewer said goodbye" "$work/host.err"
note "passed"
