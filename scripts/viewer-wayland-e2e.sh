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
# No panel: its launchers would take a stray click and start a terminal. No key repeat: SDL
# repeats a key on the client side when its release comes late, which a loaded machine would
# turn into doubled characters in the form.
printf '[shell]\npanel-position=none\n[keyboard]\nrepeat-rate=0\n' >"$work/weston.ini"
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
# amber pixels.
find_form() {
    screenshot "$artifacts/form.png" || return 1
    [ ! -e "$work/viewer.status" ] || fail "the viewer ended: $(cat "$work/viewer.err")"
    read -r form_x form_y < <(convert "$artifacts/form.png" -fill black \
        +opaque "rgb(232,163,23)" -trim -format '%X %Y\n' info: 2>/dev/null |
        tr -d '+') || return 1
    [ -n "${form_x:-}" ] && [ -n "${form_y:-}" ] &&
        near "$(pixel "$artifacts/form.png" $((form_x + 500)) $((form_y + 2)))" 232 163 23 2
}
wait_for "the form's amber stripe on weston's screen" find_form

# weston's X11 back end moves its pointer by the distance between X's successive pointer
# positions, from where it believes the pointer is. A start-up mismatch between the two stays
# for good and puts every click off target by the same amount (it once reached the launcher in
# weston's panel, at the screen's edge). Pushing the pointer past two opposite corners clamps
# both pointers to the same place; from then on they agree. The pointer then rests in the
# bottom left corner, where it covers no part of the form's stripe.
xdotool mousemove 1279 799
xdotool mousemove 0 0
xdotool mousemove 0 799
wait_for "the form's amber stripe with the pointer out of the way" find_form
note "the form is at $form_x,$form_y"
near "$(pixel "$artifacts/form.png" $((form_x + 500)) $((form_y + 300)))" 18 17 14 2 ||
    fail "the form's background is not 18 17 14"

# The form is filled from the keyboard: the id field has the focus, Tab moves to the password
# and Enter connects. Keys reach the viewer in the order they were typed, so nothing needs to
# wait between them.
note "typing the id, Tab, the password and Enter"
xdotool type --delay 30 "$host_id_text"
xdotool key Tab
xdotool type --delay 30 "$password"
xdotool key Return

picture_shown() {
    screenshot "$work/screen.png" || return 1
    [ ! -e "$work/viewer.status" ] || fail "the viewer ended: $(cat "$work/viewer.err")"
    convert "$work/screen.png" -crop "960x640+$form_x+$form_y" +repage "$artifacts/session.png"
    # In a subshell: a picture not there yet fails the check, not the script.
    ! near "$(pixel "$artifacts/session.png" 500 2)" 232 163 23 8 &&
        (check_fitted_picture "$artifacts/session.png" 960 640) 2>/dev/null
}
wait_for "the host's picture fitted above the band" picture_shown
check_fitted_picture "$artifacts/session.png" 960 640

# Where a point of the client area lands on the host's 0..65535 scale.
host_x() { echo $((($1 - fit_x) * 65535 / fit_w)); }
host_y() { echo $((($1 - fit_y) * 65535 / fit_h)); }
move_in_viewer() {  # x, y in the viewer's client area
    xdotool mousemove "$((form_x + $1))" "$((form_y + $2))"
}

# A move and the click after it reach weston, and the viewer, in that order; the press must
# then be where the pointer was moved to.
note "a click on the picture takes control and reaches the host as a press and release there"
click_x=$((fit_x + fit_w * 7 / 16))
click_y=$((fit_y + fit_h / 2))
move_in_viewer "$click_x" "$click_y"
xdotool click 1
wait_for "a pointer press and release in the host's log" \
    input_log_has '"type":"pointer".*"buttons":0'
press_at="\"x\":$(host_x "$click_x"),\"y\":$(host_y "$click_y"),\"buttons\":1,"
grep -q "\"type\":\"pointer\",$press_at" "$work/input.jsonl" ||
    fail "no pointer press at $press_at in the host's log: $(head -n 3 "$work/input.jsonl")"

note "a move on the picture reaches the host at its place"
move_x=$((fit_x + fit_w * 3 / 4))
move_y=$((fit_y + fit_h / 4))
move_in_viewer "$move_x" "$move_y"
wait_for "a pointer move to ($move_x, $move_y) in the host's log" input_log_has \
    "\"type\":\"pointer\",\"x\":$(host_x "$move_x"),\"y\":$(host_y "$move_y"),\"buttons\":0,"

note "the key a reaches the host as scan 30"
check_key_a_reaches_host

# Esc gives control back, so the Alt+F4 after it closes the window instead of going to the host.
note "closing the window says goodbye to the host and ends the viewer"
xdotool key Escape
xdotool key alt+F4
exit_status_within "$work/viewer.status" 30 || fail "the viewer did not end within 30 s of Alt+F4"
[ "$(cat "$work/viewer.status")" = 0 ] ||
    fail "the viewer ended with status $(cat "$work/viewer.status")"
wait_for "the host to hear the viewer's Bye" grep -q "the viewer said goodbye" "$work/host.err"
note "passed"
