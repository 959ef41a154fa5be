#!/usr/bin/env bash
# The host's screen changes size while a viewer watches: kestrum-host --source x11 on an Xvfb of
# this script's own, kestrum-connect on loopback, and xrandr setting the screen to another mode
# in the middle of each session. The first session sees the screen shrink from 1280x720 to
# 640x480, the second sees it grow back; each time the pictures must go on (the last second's
# figures show pictures) and the snapshot at the end must have the new size.
#
# usage: screen-resize-e2e.sh RELAY HOST CONNECT WORK_DIR
# Every wait is bounded; everything started here is stopped on exit.
set -euo pipefail

if [ $# -ne 4 ]; then
    echo "usage: $0 RELAY HOST CONNECT WORK_DIR" >&2
    exit 2
fi
relay_program=$1
host_program=$2
connect_program=$3
work=$4

step_timeout=30
password="e2e-Pass-$RANDOM$RANDOM"
# shellcheck source=e2e-common.sh
source "$(dirname "$0")/e2e-common.sh"

for program in "$relay_program" "$host_program" "$connect_program"; do
    [ -x "$program" ] || fail "$program is missing: build the Linux target first"
done
require_tools Xvfb xdpyinfo xrandr identify ss

prepare_work_dir

# Xvfb cannot grow its screen past the size it started with; 640x480 is a mode of our own.
start_private_display 1280x720
xrandr --newmode 640x480 25.175 640 656 752 800 480 490 492 525 >/dev/null 2>&1 || true
xrandr --addmode screen 640x480 || fail "xrandr cannot add a mode: $DISPLAY has no RandR"

screen_size() { xdpyinfo | sed -nE 's/^ *dimensions: *([0-9]+x[0-9]+) pixels.*/\1/p'; }

start_relay_and_host --source x11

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
    xrandr --output screen --mode "$mode" || fail "xrandr could not set $mode"
    [ "$(screen_size)" = "$mode" ] || fail "the screen is $(screen_size), not $mode"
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

if grep -q "encoding failed" "$work/host.err"; then
    fail "the host could not encode: $(grep "encoding failed" "$work/host.err" | head -n 1)"
fi
echo "screen-resize-e2e: passed"
