#!/usr/bin/env bash
# The Windows viewer used the way a person uses it: kestrum-relay and kestrum-host run natively
# on loopback, kestrum-viewer.exe runs under Wine on the X display in DISPLAY, and xdotool
# types into its form and clicks on the picture while screenshots and the host's input log show
# what happened.
#
# usage: viewer-e2e.sh RELAY HOST VIEWER_EXE WORK_DIR
# Screenshots are kept in WORK_DIR/artifacts. Every wait is bounded; everything started here is
# stopped on exit.
set -euo pipefail

if [ $# -ne 4 ]; then
    echo "usage: $0 RELAY HOST VIEWER_EXE WORK_DIR" >&2
    exit 2
fi
relay_program=$1
host_program=$2
viewer_exe=$3
work=$4

step_timeout=60
password="e2e-Pass-$RANDOM$RANDOM"
poll_interval=0.5
# shellcheck source=e2e-common.sh
source "$(dirname "$0")/e2e-common.sh"

for program in "$relay_program" "$host_program"; do
    [ -x "$program" ] || fail "$program is missing: build the Linux tools first"
done
[ -f "$viewer_exe" ] || fail "$viewer_exe is missing: './kestrum build' builds the Windows target"
require_tools wine wineserver wineboot winepath xdotool import convert tesseract ss xdpyinfo
[ -n "${DISPLAY:-}" ] || fail "DISPLAY is not set: the viewer needs an X display"
xdpyinfo >/dev/null 2>&1 || fail "the display $DISPLAY cannot be opened"

prepare_work_dir

export WINEPREFIX=$work/wineprefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
stop_extras() { wineserver -k 2>/dev/null || true; }

# --- relay and host --------------------------------------------------------------------------

# The host's picture has the common screen size, whose 1080 rows are coded as 1088 and cropped:
# the picture shown and the pointer mapping must both be of the 1080.
picture_width=1920
picture_height=1080
start_relay_and_host --fec 20 --size "${picture_width}x$picture_height"

note "preparing a fresh Wine prefix"
timeout 120 wineboot -i >/dev/null 2>&1 || true
timeout 60 wineserver -w 2>/dev/null || true

# --- the viewer ------------------------------------------------------------------------------

viewer_pid=
viewer_window=

# Starts the viewer with APPDATA set to the given folder. Wine replaces APPDATA with the prefix's
# own folder at start-up, so it is set by cmd inside Wine, just before the viewer starts.
start_viewer() {  # appdata folder, exit status file
    local appdata_win exe_win
    appdata_win=$(winepath -w "$1")
    exe_win=$(winepath -w "$viewer_exe")
    # cmd is handed one line, and Wine escapes quotes inside it: paths must be free of spaces.
    [[ $appdata_win$exe_win != *" "* ]] || fail "paths with spaces are not supported: $1 $viewer_exe"
    rm -f "$2"
    (
        set +e
        KESTRUM_RELAY=$relay_tcp KESTRUM_RELAY_UDP=$relay_udp \
            timeout 600 wine cmd /c "set APPDATA=$appdata_win&& $exe_win" \
            >>"$work/viewer.out" 2>&1
        echo $? >"$2"
    ) &
    viewer_pid=$!
    pids+=("$viewer_pid")
}

click_at() {  # client x, client y
    xdotool mousemove --window "$viewer_window" "$1" "$2"
    sleep 0.2
    xdotool click 1
    sleep 0.3
}

fill_form() {  # id text, password text
    click_at 100 100
    xdotool type --delay 40 "$1"
    click_at 100 160
    xdotool type --delay 40 "$2"
    sleep 0.3
}

close_viewer() {  # status file
    xdotool mousemove --window "$viewer_window" 600 300
    xdotool key alt+F4
    exit_status_within "$1" 30 || fail "the viewer did not end within 30 s of Alt+F4"
    [ "$(cat "$1")" = 0 ] || fail "the viewer ended with status $(cat "$1") after Alt+F4"
    viewer_window=
}

connect() {  # appdata folder, status file, password
    start_viewer "$1" "$2"
    wait_for "the viewer's window" find_window
    [ "$(window_title)" = Kestrum ] || fail "the first title is '$(window_title)', not 'Kestrum'"
    fill_form "$host_id_text" "$3"
    click_at 60 215
}

# --- an unwritable data folder ---------------------------------------------------------------

# The viewer's output goes to viewer.out, so it says why on standard error rather than in a
# message box, which would wait for someone to close it.
note "a data folder that cannot be created ends the viewer with status 1, its reason and no window"
touch "$work/not-a-folder"
start_viewer "$work/not-a-folder" "$work/unwritable.status"
exit_status_within "$work/unwritable.status" "$step_timeout" ||
    fail "the viewer kept running with an unusable data folder"
[ "$(cat "$work/unwritable.status")" = 1 ] ||
    fail "status $(cat "$work/unwritable.status") with an unusable data folder, not 1"
if find_window; then
    fail "a window appeared although the store could not be opened"
fi
grep -q "kestrum-viewer: cannot open the key store in .*: cannot create the data folder: ." \
    "$work/viewer.out" || fail "the viewer did not say why it could not open the store"

# --- a session -------------------------------------------------------------------------------

note "connecting with the right password"
appdata=$work/appdata
mkdir -p "$appdata"
screenshot_form=$artifacts/form.png
start_viewer "$appdata" "$work/session.status"
wait_for "the viewer's window" find_window
[ "$(window_title)" = Kestrum ] || fail "the first title is '$(window_title)', not 'Kestrum'"
screenshot "$screenshot_form"
fill_form "$host_id_text" "$password"
screenshot "$artifacts/form-filled.png"
click_at 60 215
wait_for "statistics with pictures in the title" title_shows_pictures
note "title: $(window_title)"
sleep 1
shot=$artifacts/session.png
screenshot "$shot"

read -r client_width client_height < <(convert "$shot" -format '%w %h\n' info:)
check_fitted_picture "$shot" "$client_width" "$client_height"

note "a click on the picture is a pointer press and release"
picture_x=$((fit_x + fit_w * 7 / 16))
picture_y=$((fit_y + fit_h / 2))
check_click_reaches_host "$picture_x" "$picture_y"

note "a typed key reaches the host with its scan code"
check_key_a_reaches_host

# The host's log from line $1 on, as "kind value flags" lines: "pointer BUTTONS WHEEL" and
# "key SCAN FLAGS".
log_since() {  # first line
    tail -n +"$1" "$work/input.jsonl" | sed -nE \
        -e 's/.*"type":"pointer".*"buttons":([0-9]+),"wheel":(-?[0-9]+).*/pointer \1 \2/p' \
        -e 's/.*"type":"key","scan":([0-9]+),"flags":([0-9]+).*/key \1 \2/p'
}
log_lines() { wc -l <"$work/input.jsonl"; }
# The log from line $1 on holds these lines in this order, others between them allowed.
log_has_in_order() {  # first line, expected lines...
    local since=$1
    shift
    log_since "$since" | awk -v want="$(printf '%s\n' "$@")" '
        BEGIN { n = split(want, w, "\n"); if (w[n] == "") n--; i = 1 }
        i <= n && $0 == w[i] { i++ }
        END { exit !(i > n) }'
}

note "a right click gives buttons 2, then 0"
from=$(($(log_lines) + 1))
xdotool mousemove --window "$viewer_window" "$picture_x" "$picture_y"
xdotool click 3
wait_for "buttons 2 then 0 in the host's log" log_has_in_order "$from" "pointer 2 0" "pointer 0 0"

note "a wheel notch up gives wheel +120"
from=$(($(log_lines) + 1))
xdotool click 4
wait_for "wheel 120 in the host's log" log_has_in_order "$from" "pointer 0 120"

note "Alt+F arrives as two keys with their releases"
from=$(($(log_lines) + 1))
xdotool keydown alt key f keyup alt
wait_for "Alt, F, F released, Alt released in the host's log" \
    log_has_in_order "$from" "key 56 0" "key 33 0" "key 33 1" "key 56 1"
[[ $(window_title) =~ $title_pattern ]] || fail "after Alt+F the title is '$(window_title)'"

note "Ctrl+Alt+Enter shows the picture on the whole screen without the band, and back"
read -r screen_width screen_height < <(xdotool getdisplaygeometry)
window_size() { xdotool getwindowgeometry "$viewer_window" | sed -nE 's/ *Geometry: ([0-9]+)x([0-9]+)/\1 \2/p'; }
window_covers_screen() { [ "$(window_size)" = "$screen_width $screen_height" ]; }
windowed_size=$(window_size)
from=$(($(log_lines) + 1))
xdotool keydown ctrl keydown alt key Return keyup alt keyup ctrl
wait_for "the window to cover the ${screen_width}x${screen_height} screen" window_covers_screen
# The pointer mapping follows: a click maps through the fit over the whole screen.
read -r full_x full_y full_w full_h < <(awk -v tw="$screen_width" -v th="$screen_height" \
    -v sw="$picture_width" -v sh="$picture_height" 'BEGIN {
    s = tw / sw; if (th / sh < s) s = th / sh;
    w = int(sw * s + 0.5); h = int(sh * s + 0.5);
    printf "%d %d %d %d\n", int((tw - w) / 2), int((th - h) / 2), w, h }')
click_x=$((full_x + full_w / 4))
click_y=$((full_y + full_h - 2))
click_at "$click_x" "$click_y"
expected="\"x\":$(((click_x - full_x) * 65535 / full_w)),\"y\":$(((click_y - full_y) * 65535 / full_h)),\"buttons\":1"
wait_for "a press at $expected in full screen" input_log_has "$expected"
if log_since "$from" | grep -qE '^key 28 '; then
    fail "Enter of Ctrl+Alt+Enter reached the host"
fi
screenshot "$artifacts/full-screen.png"
xdotool keydown ctrl keydown alt key Return keyup alt keyup ctrl
windowed_again() { [ "$(window_size)" = "$windowed_size" ]; }
wait_for "the window back at $windowed_size" windowed_again

note "focus moved to another window while Ctrl is held gives the Ctrl release"
xmessage -geometry +900+600 "another window" >/dev/null 2>&1 &
other_pid=$!
pids+=("$other_pid")
other_window=
find_other_window() {
    other_window=$(xdotool search --onlyvisible --class Xmessage 2>/dev/null | head -n 1)
    [ -n "$other_window" ]
}
wait_for "another window" find_other_window
xdotool windowfocus --sync "$viewer_window"
from=$(($(log_lines) + 1))
xdotool keydown ctrl
wait_for "Ctrl pressed in the host's log" log_has_in_order "$from" "key 29 0"
xdotool windowfocus --sync "$other_window"
wait_for "the Ctrl release in the host's log" log_has_in_order "$from" "key 29 0" "key 29 1"
xdotool keyup ctrl
kill "$other_pid" 2>/dev/null || true
# Back to the viewer as a person goes back: a click on the picture.
click_at "$picture_x" "$picture_y"

note "Esc gives control back and first releases the key still held"
from=$(($(log_lines) + 1))
xdotool keydown d
wait_for "d (scan 32) pressed in the host's log" log_has_in_order "$from" "key 32 0"
xdotool key Escape
wait_for "d released after Esc" log_has_in_order "$from" "key 32 0" "key 32 1"
xdotool keyup d

note "after Esc neither moves nor keys are forwarded"
sleep 1
check_nothing_forwarded 0.2 2
screenshot "$artifacts/session-released.png"

note "closing the window says goodbye to the host, after the releases of what was held"
close_viewer "$work/session.status"
wait_for "the host to hear the viewer's Bye" grep -q "the viewer said goodbye" "$work/host.err"

note "the identity is kept protected, and the host is pinned once"
key_file=$appdata/Kestrum/viewer.key
pins_file=$appdata/Kestrum/host-pins.txt
[ -f "$key_file" ] || fail "no viewer.key in the data folder"
key_size=$(stat -c %s "$key_file")
[ "$key_size" -ne 32 ] || fail "viewer.key holds 32 bytes: the seed in the clear"
# A protected blob starts with its version, 1, then names its provider: the system's GUID
# df9d8cd0-1501-11d1-8c7a-00c04fc297eb on Windows, the text "Wine Crypt32 ok" under Wine.
blob_head=$(head -c 20 "$key_file" | od -An -tx1 | tr -d ' \n')
case $blob_head in
    01000000d08c9ddf0115d1118c7a00c04fc297eb | 01000000"$(printf 'Wine Crypt32 ok' | od -An -tx1 | tr -d ' \n')"*) ;;
    *) fail "viewer.key is not a protected blob: it starts with $blob_head" ;;
esac
[ "$(grep -c "^$host_id " "$pins_file")" = 1 ] || fail "host-pins.txt does not pin $host_id once"
cp "$key_file" "$work/viewer.key.first"
cp "$pins_file" "$work/host-pins.first"

note "a second start with the same data folder keeps its identity and the pin"
connect "$appdata" "$work/second.status" "$password"
wait_for "statistics with pictures in the title, second time" title_shows_pictures
close_viewer "$work/second.status"
byes_heard() { [ "$(grep -c "the viewer said goodbye" "$work/host.err")" -ge 2 ]; }
wait_for "the host to hear the second viewer's Bye" byes_heard
# Every frame came with parity datagrams (--fec 20), which the viewer took in its stride.
wait_for "the host's figures for the sessions" \
    grep -qE 'parity datagrams [1-9]' "$work/host.err"
cmp -s "$key_file" "$work/viewer.key.first" || fail "viewer.key changed on the second start"
cmp -s "$pins_file" "$work/host-pins.first" || fail "host-pins.txt changed on the second start"

# --- a wrong password ------------------------------------------------------------------------

note "a wrong password leaves the title alone and says so in the form"
wrong_appdata=$work/appdata-wrong
mkdir -p "$wrong_appdata"
connect "$wrong_appdata" "$work/wrong.status" "not-the-$password"
status_line_says_refused() {
    # The form repaints after every click; a click also shows the newest status text.
    click_at 600 400
    screenshot "$artifacts/wrong-password.png"
    ocr_text=$(status_line "$artifacts/wrong-password.png")
    echo "$ocr_text" >"$work/status-line.txt"
    [[ $ocr_text == *"did not accept"* ]]
}
wait_for "'The host did not accept' on the form (last read in $work/status-line.txt)" \
    status_line_says_refused
note "status line read as: $ocr_text"
[ "$(window_title)" = Kestrum ] || fail "the title is '$(window_title)' after a wrong password"

note "the form keeps the ID, and the right password connects without starting the viewer again"
wrong="not-the-$password"
click_at 100 160
xdotool key End
for _ in $(seq $((${#wrong} + 2))); do
    xdotool key BackSpace
done
xdotool type --delay 40 "$password"
click_at 60 215
wait_for "statistics with pictures in the title after the second try" title_shows_pictures
xdotool key Escape
close_viewer "$work/wrong.status"

note "all steps passed; screenshots in $artifacts"
