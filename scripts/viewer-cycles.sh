#!/usr/bin/env bash
# A viewer's whole life, over and over: N times a fresh kestrum-viewer (Linux, on SDL's software
# renderer; --windows: kestrum-viewer.exe under Wine) connects to one kestrum-host (by default
# the desktop source at 1920x1080, 60 fps, 16 Mbit/s), waits for pictures, is resized quickly
# every other time while they flow, and is closed with Alt+F4. Each cycle prints the viewer's
# threads and resident memory while the pictures came, how long it took to end, its exit status
# and whether the host heard its Bye; then, with a viewer each, the host is stopped with
# SIGTERM and killed with SIGKILL mid-stream, and the viewer's title must say so. Ends with
# status 1 when a viewer did not end within its limit, ended with a status other than 0, or the
# host did not hear a Bye.
#   viewer-cycles.sh [--windows] [--cycles N] [-- HOST OPTIONS...]
set -euo pipefail

cycles=20
windows=
host_options=(--source desktop --size 1920x1080 --fps 60 --bitrate 16M)
while [ $# -gt 0 ]; do
    case "$1" in
        --cycles) cycles=$2; shift 2 ;;
        --windows) windows=1; shift ;;
        --) shift; host_options=("$@"); break ;;
        *) echo "usage: $0 [--windows] [--cycles N] [-- HOST OPTIONS...]" >&2; exit 2 ;;
    esac
done
work_name=kestrum-viewer-cycles
# shellcheck source=measure-common.sh
. "$(dirname "$0")/measure-common.sh"
step_timeout=60

prepare_viewer "$windows"
require_tools Xvfb xdotool xdpyinfo

start_private_display 2000x1200
start_relay
password="cycles-$RANDOM$RANDOM"
host_pid=
start_host() {
    : >"$work/host.out"
    KESTRUM_HOST_PASSWORD=$password "$bin/kestrum-host" --relay "$relay_tcp" \
        --relay-udp "$relay_udp" --data "$work/host" "${host_options[@]}" \
        >"$work/host.out" 2>>"$work/host.log" &
    host_pid=$!
    pids+=("$host_pid")
    wait_until 20 grep -qE '^[0-9]{3} [0-9]{3} [0-9]{4}$' "$work/host.out" ||
        fail "the host did not come online: $(tail -n 3 "$work/host.log")"
    host_id=$(head -n 1 "$work/host.out")
}
start_host
export KESTRUM_RELAY=$relay_tcp KESTRUM_RELAY_UDP=$relay_udp
echo "host ${host_options[*]}; $cycles cycles of kestrum-viewer${windows:+.exe under Wine}"

viewer_pid=
viewer_window=
status_file=$work/viewer.status
start_viewer() {
    rm -f "$status_file"
    (
        set +e
        if [ -n "$windows" ]; then
            # Under Wine the viewer keeps its key and pins in the prefix's own APPDATA.
            timeout 300 wine "$viewer_exe" >>"$work/viewer.out" 2>&1
        else
            APPDATA="$work/viewer" SDL_RENDER_DRIVER=software timeout 300 "$bin/kestrum-viewer" \
                >>"$work/viewer.out" 2>&1
        fi
        echo $? >"$status_file"
    ) &
    pids+=($!)
    wait_for "the viewer's window" find_window
    viewer_pid=$(xdotool getwindowpid "$viewer_window")
}
click_at() {  # client x, client y
    xdotool mousemove --window "$viewer_window" "$1" "$2"
    sleep 0.2
    xdotool click 1
    sleep 0.3
}
connect() {
    click_at 100 100
    xdotool type --delay 30 "$host_id"
    click_at 100 160
    xdotool type --delay 30 "$password"
    click_at 60 215
    wait_for "pictures in the viewer's title (it reads '$(window_title)')" title_shows_pictures
}
# "threads N, resident MB" of the viewer's process.
viewer_figures() {
    awk '/^Threads:/ { t = $2 } /^VmRSS:/ { r = $2 }
        END { printf "threads %s, resident %.0f MB", t, r / 1024 }' "/proc/$viewer_pid/status"
}
byes() { grep -c "the viewer said goodbye" "$work/host.log" || true; }
seconds_since() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }'; }
failures=0
# Closes the viewer with Alt+F4 (the keyboard follows the pointer on a display without a window
# manager) and sets `ended` to how it went and `bye_heard` to whether the host heard a Bye.
close_viewer() {
    local started byes_before status
    byes_before=$(byes)
    xdotool mousemove --window "$viewer_window" 600 300
    sleep 0.1
    started=$(date +%s.%N)
    xdotool key alt+F4
    if ! exit_status_within "$status_file" "$close_wait"; then
        ended="not ended within $close_wait s of Alt+F4 (title '$(window_title)')"
        failures=$((failures + 1))
        # Stopped here, so that the next cycle finds its own window.
        kill "$viewer_pid" 2>/dev/null || true
        exit_status_within "$status_file" 10 || true
        bye_heard=no
        return
    fi
    ended="ended $(seconds_since "$started") s after Alt+F4, status $(cat "$status_file")"
    status=$(cat "$status_file")
    [ "$status" = 0 ] || failures=$((failures + 1))
    sleep 0.5
    bye_heard=no
    if [ "$(byes)" -gt "$byes_before" ]; then
        bye_heard=yes
    fi
}

for cycle in $(seq "$cycles"); do
    start_viewer
    connect
    sleep 1
    figures=$(viewer_figures)
    resized=
    if [ $((cycle % 2)) = 1 ]; then
        for k in $(seq 20); do
            xdotool windowsize "$viewer_window" $((400 + k * 137 % 1500)) $((300 + k * 91 % 800))
            sleep 0.05
        done
        xdotool windowsize "$viewer_window" 960 640
        sleep 1
        title_shows_pictures || fail "no pictures after the resizes: '$(window_title)'"
        resized=", resized 20 times"
    fi
    close_viewer
    [ "$bye_heard" = yes ] || failures=$((failures + 1))
    printf 'cycle %2d: %s%s; %s, Bye heard: %s\n' "$cycle" "$figures" "$resized" "$ended" \
        "$bye_heard"
done

for signal in TERM KILL; do
    start_viewer
    connect
    sleep 1
    kill -"$signal" "$host_pid"
    wait "$host_pid" 2>/dev/null || true
    title_moved_on() { [[ $(window_title) != "Click the picture"* ]]; }
    wait_until 30 title_moved_on || true
    echo "host SIG$signal mid-stream: title '$(window_title)', $(viewer_figures)"
    case $signal in
        TERM) [[ $(window_title) == "Disconnected" ]] || failures=$((failures + 1)) ;;
        KILL) [[ $(window_title) == "Connection lost" ]] || failures=$((failures + 1)) ;;
    esac
    close_viewer
    echo "  closed: $ended"
    start_host
done

echo "$failures failures"
[ "$failures" -eq 0 ]
