#!/usr/bin/env bash
# The host's screen changes size while a viewer watches: kestrum-host --source x11 on an Xvfb of
# this script's own, kestrum-connect on loopback, and xrandr setting the screen to another mode
# in the middle of each session. The first session sees the screen shrink from 1280x720 to
# 640x480, the second sees it grow back; each time the pictures must go on (the last second's
# figures show pictures) and the snapshot at the end must have the new size. Last, the X server
# ends during a session: the viewer must be told goodbye and the host stay up.
# With VIEWER (kestrum-viewer, or kestrum-viewer.exe to run under Wine), a third session has
# that viewer, on a second Xvfb, watch the screen shrink: pictures must go on in its title and
# the picture in its window must take the new shape.
#
# usage: screen-resize-e2e.sh RELAY HOST CONNECT WORK_DIR [VIEWER]
# Every wait is bounded; everything started here is stopped on exit.
set -euo pipefail

if [ $# -ne 4 ] && [ $# -ne 5 ]; then
    echo "usage: $0 RELAY HOST CONNECT WORK_DIR [VIEWER]" >&2
    exit 2
fi
relay_program=$1
host_program=$2
connect_program=$3
work=$4
viewer_program=${5:-}

step_timeout=30
password="e2e-Pass-$RANDOM$RANDOM"
# shellcheck source=e2e-common.sh
source "$(dirname "$0")/e2e-common.sh"

for program in "$relay_program" "$host_program" "$connect_program"; do
    [ -x "$program" ] || fail "$program is missing: build the Linux target first"
done
require_tools Xvfb xdpyinfo xrandr xsetroot identify ss
if [ -n "$viewer_program" ]; then
    [ -f "$viewer_program" ] || fail "$viewer_program is missing: './kestrum build' builds it"
    require_tools xdotool import convert
    if [[ $viewer_program == *.exe ]]; then
        require_tools wine wineserver wineboot winepath
    fi
fi

prepare_work_dir

# Xvfb cannot grow its screen past the size it started with; 640x480 is a mode of our own. The
# screen is red, for finding the picture in the Windows viewer's window.
start_private_display 1280x720
host_display=$DISPLAY
host_display_pid=${pids[-1]}
on_host_display() { DISPLAY=$host_display "$@"; }
on_host_display xrandr --newmode 640x480 25.175 640 656 752 800 480 490 492 525 >/dev/null 2>&1 || true
on_host_display xrandr --addmode screen 640x480 || fail "xrandr cannot add a mode: $DISPLAY has no RandR"
on_host_display xsetroot -solid '#ff0000'

screen_size() { on_host_display xdpyinfo | sed -nE 's/^ *dimensions: *([0-9]+x[0-9]+) pixels.*/\1/p'; }
set_mode() {  # WxH
    on_host_display xrandr --output screen --mode "$1" || fail "xrandr could not set $1"
    [ "$(screen_size)" = "$1" ] || fail "the screen is $(screen_size), not $1"
    on_host_display xsetroot -solid '#ff0000'
}

start_relay_and_host --source x11
host_pid=${pids[-1]}

# Pictures in the last statistics line of the session's output.
last_fps() {  # output file
    grep -o '"fps":[0-9]*' "$1" | tail -n 1 | cut -d: -f2
}
pictures_flow() {  # output file
    local fps
    fps=$(last_fps "$1")
    [ -n "$fps" ] && [ "$fps" -gt 0 ]
}

# One session of 8 s with a change of mode once pictures flow.
session_across() {  # name, mode to set, picture size expected at the end
    local name=$1 mode=$2 expected=$3 out=$work/$1.jsonl snapshot=$work/artifacts/$1.png
    note "session $name: the screen is $(screen_size), to become $mode"
    XDG_DATA_HOME=$work/connect KESTRUM_PASSWORD=$password KESTRUM_RELAY=$relay_tcp \
        KESTRUM_RELAY_UDP=$relay_udp timeout 40 "$connect_program" "$host_id" --json \
        --seconds 8 --snapshot "$snapshot" >"$out" 2>"$work/$name.err" &
    local connect_pid=$!
    pids+=("$connect_pid")
    wait_for "pictures before the change" pictures_flow "$out"
    set_mode "$mode"
    wait_for "the host to follow the screen" grep -q "the screen is now $mode" "$work/host.err"
    wait "$connect_pid" || fail "kestrum-connect failed in session $name: $(tail -n 3 "$work/$name.err")"
    pictures_flow "$out" || fail "no pictures at the end of session $name: $(tail -n 2 "$out")"
    local got
    got=$(identify -format '%wx%h' "$snapshot") || fail "no snapshot from session $name"
    [ "$got" = "$expected" ] || fail "session $name ended with a picture of $got, not $expected"
    note "session $name: pictures at $(last_fps "$out") fps after the change, snapshot $got"
}

session_across shrink 640x480 640x480
session_across grow 1280x720 1280x720

# --- a viewer with a window ------------------------------------------------------------------

# The red picture's width and height in a screenshot of the viewer's window, as "W H".
red_area() {  # screenshot
    convert "$1" -fuzz 25% -fill black +opaque '#ff0000' -trim -format '%w %h' info:
}
# Whether the red area of a screenshot has the shape of a WxH picture, within 2 %.
has_shape() {  # screenshot, width, height
    local w h
    read -r w h < <(red_area "$1")
    note "red area ${w}x${h} for a picture of $2x$3"
    awk -v w="$w" -v h="$h" -v pw="$2" -v ph="$3" \
        'BEGIN { r = (w / h) / (pw / ph); exit !(h > 50 && r > 0.98 && r < 1.02) }'
}

# Starts the viewer with its data in $work/appdata; its exit status goes to viewer.status.
start_viewer() {
    local appdata=$work/appdata
    mkdir -p "$appdata"
    if [[ $viewer_program == *.exe ]]; then
        export WINEPREFIX=$work/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
        stop_extras() { wineserver -k 2>/dev/null || true; }
        note "preparing a fresh Wine prefix"
        timeout 120 wineboot -i >/dev/null 2>&1 || true
        timeout 60 wineserver -w 2>/dev/null || true
        # Wine replaces APPDATA at start-up: it is set by cmd inside Wine.
        (
            set +e
            KESTRUM_RELAY=$relay_tcp KESTRUM_RELAY_UDP=$relay_udp timeout 300 wine cmd /c \
                "set APPDATA=$(winepath -w "$appdata")&& $(winepath -w "$viewer_program")" \
                >>"$work/viewer.out" 2>&1
            echo $? >"$work/viewer.status"
        ) &
    else
        (
            set +e
            APPDATA=$appdata KESTRUM_RELAY=$relay_tcp KESTRUM_RELAY_UDP=$relay_udp \
                SDL_RENDER_DRIVER=software timeout 300 "$viewer_program" \
                >>"$work/viewer.out" 2>&1
            echo $? >"$work/viewer.status"
        ) &
    fi
    pids+=($!)
}

if [ -n "$viewer_program" ]; then
    viewer_name=$(basename "$viewer_program")
    start_private_display 1600x1000
    set_mode 1280x720
    start_viewer
    wait_for "the viewer's window" find_window
    xdotool mousemove --window "$viewer_window" 100 100 click 1
    xdotool type --delay 40 "$host_id_text"
    xdotool mousemove --window "$viewer_window" 100 160 click 1
    xdotool type --delay 40 "$password"
    xdotool mousemove --window "$viewer_window" 60 215 click 1
    wait_for "pictures in the viewer's title" title_shows_pictures
    sleep 1
    screenshot "$artifacts/viewer-before.png"
    has_shape "$artifacts/viewer-before.png" 1280 720 ||
        fail "$viewer_name does not show the 1280x720 picture"

    set_mode 640x480
    host_followed_twice() { [ "$(grep -c "the screen is now 640x480" "$work/host.err")" -ge 2 ]; }
    wait_for "the host to follow the screen" host_followed_twice
    shaped() {
        screenshot "$artifacts/viewer-after.png" && has_shape "$artifacts/viewer-after.png" 640 480
    }
    wait_for "$viewer_name to show the 640x480 picture" shaped
    sleep 3
    title_shows_pictures || fail "no pictures in $viewer_name after the change: '$(window_title)'"
    note "$viewer_name after the change: '$(window_title)'"
    # Without a window manager the keyboard follows the pointer, which rests on the window.
    if [[ $viewer_program == *.exe ]]; then
        xdotool mousemove --window "$viewer_window" 600 300
    else
        xdotool mousemove --window "$viewer_window" 480 630
    fi
    xdotool key alt+F4
    exit_status_within "$work/viewer.status" 30 || fail "$viewer_name did not end within 30 s of Alt+F4"
fi

# --- the display goes away --------------------------------------------------------------------

# The X server ends in the middle of a session: the host says goodbye to the viewer, with its
# reason in the log, and stays online.
note "the host's display goes away during a session"
XDG_DATA_HOME=$work/connect KESTRUM_PASSWORD=$password KESTRUM_RELAY=$relay_tcp \
    KESTRUM_RELAY_UDP=$relay_udp timeout 40 "$connect_program" "$host_id" --json \
    --seconds 20 >"$work/gone.jsonl" 2>"$work/gone.err" &
connect_pid=$!
pids+=("$connect_pid")
wait_for "pictures before the display goes" pictures_flow "$work/gone.jsonl"
kill "$host_display_pid"
wait_for "the host to end the session" grep -q "the X display went away" "$work/host.err"
wait "$connect_pid" || fail "kestrum-connect failed when the display went: $(tail -n 3 "$work/gone.err")"
grep -q '"status":"Disconnected"' "$work/gone.jsonl" ||
    fail "the viewer was not told goodbye: $(tail -n 2 "$work/gone.jsonl")"
ended_after_display() { sed -n '/the X display went away/,$p' "$work/host.err" | grep -q "session ended"; }
wait_for "the session to end" ended_after_display
kill -0 "$host_pid" 2>/dev/null || fail "the host ended with its display: $(tail -n 3 "$work/host.err")"
note "host: $(grep "the X display went away" "$work/host.err" | cut -d' ' -f2-)"

if grep -q "encoding failed" "$work/host.err"; then
    fail "the host could not encode: $(grep "encoding failed" "$work/host.err" | head -n 1)"
fi
echo "screen-resize-e2e: passed"
