#!/usr/bin/env bash
# The Linux viewer used the way a person uses it: kestrum-relay, kestrum-host and kestrum-viewer
# run natively on loopback, the viewer on an Xvfb display this script starts for itself, and
# xdotool types into its form and clicks on the picture while screenshots and the host's input
# log show what happened.
#
# usage: viewer-sdl-e2e.sh RELAY HOST VIEWER WORK_DIR
# Screenshots are kept in WORK_DIR/artifacts. Every wait is bounded; everything started here is
# stopped on exit.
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

for program in "$relay_program" "$host_program" "$viewer_program"; do
    [ -x "$program" ] || fail "$program is missing: build the Linux target first"
done
require_tools Xvfb xdotool xwininfo import convert tesseract ss xdpyinfo

prepare_work_dir

# --- a display of its own --------------------------------------------------------------------

start_private_display 1600x1000

# --- relay and host --------------------------------------------------------------------------

start_relay_and_host

# --- the viewer ------------------------------------------------------------------------------

viewer_pid=
viewer_window=

start_viewer() {  # appdata folder, exit status file
    rm -f "$2"
    (
        set +e
        APPDATA=$1 KESTRUM_RELAY=$relay_tcp KESTRUM_RELAY_UDP=$relay_udp \
            SDL_RENDER_DRIVER=software timeout 300 "$viewer_program" \
            >>"$work/viewer.out" 2>>"$work/viewer.err"
        echo $? >"$2"
    ) &
    viewer_pid=$!
    pids+=("$viewer_pid")
}

click_at() {  # client x, client y, optional button
    xdotool mousemove --window "$viewer_window" "$1" "$2"
    sleep 0.1
    xdotool click "${3:-1}"
    sleep 0.2
}

# Without a window manager the keyboard follows the pointer: it rests on the band, where
# moves give the host nothing, while Alt+F4 is pressed.
close_viewer() {  # status file
    xdotool mousemove --window "$viewer_window" 480 630
    sleep 0.1
    xdotool key alt+F4
    exit_status_within "$1" 5 || fail "the viewer did not end within 5 s of Alt+F4"
    [ "$(cat "$1")" = 0 ] || fail "the viewer ended with status $(cat "$1") after Alt+F4"
    viewer_window=
}

# --- an unusable data folder -----------------------------------------------------------------

note "a data folder that cannot be created ends the viewer with status 1, a message and no window"
touch "$work/not-a-folder"
start_viewer "$work/not-a-folder" "$work/unusable.status"
exit_status_within "$work/unusable.status" "$step_timeout" ||
    fail "the viewer kept running with an unusable data folder"
[ "$(cat "$work/unusable.status")" = 1 ] ||
    fail "status $(cat "$work/unusable.status") with an unusable data folder, not 1"
grep -q "kestrum-viewer: cannot open the key store" "$work/viewer.err" ||
    fail "no message on stderr for an unusable data folder: $(cat "$work/viewer.err")"
if find_window; then
    fail "a window appeared although the store could not be opened"
fi

# --- a session -------------------------------------------------------------------------------

note "connecting with the right password"
appdata=$work/appdata
mkdir -p "$appdata"
start_viewer "$appdata" "$work/session.status"
wait_for "the viewer's window" find_window
[ "$(window_title)" = Kestrum ] || fail "the first title is '$(window_title)', not 'Kestrum'"
read -r client_width client_height < <(xdotool getwindowgeometry "$viewer_window" |
    sed -nE 's/ *Geometry: ([0-9]+)x([0-9]+)/\1 \2/p')
[ "$client_width $client_height" = "960 640" ] ||
    fail "the window is ${client_width}x${client_height}, not 960x640"
form_painted() {
    screenshot "$artifacts/form.png" &&
        near "$(pixel "$artifacts/form.png" 500 2)" 232 163 23 2 &&
        near "$(pixel "$artifacts/form.png" 500 300)" 18 17 14 2
}
wait_for "the form: an amber stripe at the top on the background" form_painted
ocr=$(status_line "$artifacts/form.png")
[[ $ocr == *"Enter the id and password"* ]] || fail "the first status line reads '$ocr'"

click_at 100 100
xdotool type --delay 30 "$host_id_text"
click_at 100 160
xdotool type --delay 30 "$password"
sleep 0.3
screenshot "$artifacts/form-filled.png"
click_at 60 215
wait_for "statistics with pictures in the title" title_shows_pictures
note "title: $(window_title)"
sleep 1
shot=$artifacts/session.png
screenshot "$shot"

check_fitted_picture "$shot" "$client_width" "$client_height"

note "a click on the picture is a pointer press and release"
picture_x=$((fit_x + fit_w * 7 / 16))
picture_y=$((fit_y + fit_h / 2))
check_click_reaches_host "$picture_x" "$picture_y"

note "typed keys reach the host with their scan codes and extended flags"
check_key_a_reaches_host
xdotool key Right
wait_for "the right arrow (scan 77, extended) pressed" \
    input_log_has '"type":"key","scan":77,"flags":2,'
wait_for "the right arrow released" input_log_has '"type":"key","scan":77,"flags":3,'

note "the right button and the wheel reach the host"
click_at "$picture_x" "$picture_y" 3
wait_for "a right press (buttons 2)" input_log_has '"type":"pointer".*"buttons":2,'
last_pointer_has_no_button() {
    grep '"type":"pointer"' "$work/input.jsonl" | tail -n 1 | grep -q '"buttons":0,'
}
wait_for "its release (buttons 0)" last_pointer_has_no_button
xdotool click 4
wait_for "one wheel notch up (+120)" input_log_has '"type":"pointer".*"buttons":0,"wheel":120\}'

note "Alt combinations go to the host as keys with their releases"
xdotool key alt+f
for event in '"scan":56,"flags":0,' '"scan":33,"flags":0,' '"scan":33,"flags":1,' \
    '"scan":56,"flags":1,'; do
    wait_for "Alt+F: $event" input_log_has "\"type\":\"key\",$event"
done

note "a key held while the window loses the focus is released on the host"
root_window=$(xwininfo -root | sed -nE 's/.*Window id: (0x[0-9a-f]+).*/\1/p')
xdotool keydown ctrl
wait_for "Ctrl pressed" input_log_has '"type":"key","scan":29,"flags":0,'
xdotool windowfocus "$root_window"
wait_for "Ctrl released when the focus went" input_log_has '"type":"key","scan":29,"flags":1,'
xdotool keyup ctrl
xdotool windowfocus "$viewer_window"
sleep 0.2

note "Esc gives control back and releases what is held; later moves and keys are not sent"
xdotool keydown shift
wait_for "Shift pressed" input_log_has '"type":"key","scan":42,"flags":0,'
xdotool key Escape
wait_for "Shift released by Esc" input_log_has '"type":"key","scan":42,"flags":1,'
xdotool keyup shift
sleep 0.5
check_nothing_forwarded 0.1 1
screenshot "$artifacts/session-released.png"

note "closing the window says goodbye to the host and ends the viewer at once"
close_viewer "$work/session.status"
wait_for "the host to hear the viewer's Bye" grep -q "the viewer said goodbye" "$work/host.err"
pins_file=$appdata/Kestrum/host-pins.txt
[ "$(grep -c "^$host_id " "$pins_file")" = 1 ] || fail "host-pins.txt does not pin $host_id once"

# --- a wrong password, typed with Tab and sent with Enter ------------------------------------

note "a wrong password leaves the title alone and the form says so by itself"
start_viewer "$work/appdata" "$work/wrong.status"
wait_for "the viewer's window" find_window
click_at 100 100
xdotool type --delay 30 "$host_id_text"
xdotool key Tab
xdotool type --delay 30 "not-the-$password"
xdotool key Return
status_line_says_refused() {
    screenshot "$artifacts/wrong-password.png"
    ocr=$(status_line "$artifacts/wrong-password.png")
    [[ $ocr == *"did not accept"* ]]
}
wait_for "'The host did not accept' on the form (last read: '${ocr:-}')" status_line_says_refused
note "status line read as: $ocr"
[ "$(window_title)" = Kestrum ] || fail "the title is '$(window_title)' after a wrong password"

note "the form keeps the ID, and the right password connects without starting the viewer again"
wrong="not-the-$password"
for _ in $(seq $((${#wrong} + 2))); do
    xdotool key BackSpace
done
xdotool type --delay 30 "$password"
xdotool key Return
wait_for "statistics with pictures in the title after the second try" title_shows_pictures
close_viewer "$work/wrong.status"

# --- the relay gone mid-session ---------------------------------------------------------------

note "a relay that goes away mid-session: the title says so although no picture comes again"
start_viewer "$work/appdata" "$work/lost.status"
wait_for "the viewer's window" find_window
click_at 100 100
xdotool type --delay 30 "$host_id_text"
click_at 100 160
xdotool type --delay 30 "$password"
click_at 60 215
wait_for "statistics with pictures in the title" title_shows_pictures
kill -9 "$relay_pid"
title_says_connection_lost() { [[ $(window_title) == "Connection lost" ]]; }
wait_for "'Connection lost' in the title" title_says_connection_lost
status_line_says_lost() {
    screenshot "$artifacts/connection-lost.png"
    ocr=$(status_line "$artifacts/connection-lost.png")
    [[ $ocr == *"Connection lost"* ]]
}
wait_for "the form back with 'Connection lost' (last read: '${ocr:-}')" status_line_says_lost
close_viewer "$work/lost.status"

note "all steps passed; screenshots in $artifacts"
