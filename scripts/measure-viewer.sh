#!/usr/bin/env bash
# CPU time and resident memory of the Linux viewer beside kestrum-connect on the same stream: a
# relay and two kestrum-hosts with the same options on loopback (by default the desktop source at
# 1920x1080, 60 fps), kestrum-connect watching one and kestrum-viewer the other, on a private
# Xvfb with SDL's software renderer: once at the viewer's first size and once with a window that
# shows the picture unscaled. With --windows the viewer is kestrum-viewer.exe under Wine (its
# Direct3D on Mesa's software OpenGL) in a Wine prefix of its own. Both programs are measured
# over the same seconds, so that the load of the machine weighs on both alike; the figures are
# whole processes (user + system CPU time, peak resident set; under Wine the viewer's own
# process, in which Mesa draws, without wineserver and Xvfb).
#   measure-viewer.sh [--windows] [--seconds N] [-- HOST OPTIONS...]
set -euo pipefail

seconds=10
warmup=3
windows=
host_options=(--source desktop --size 1920x1080 --fps 60 --bitrate 16M)
while [ $# -gt 0 ]; do
    case "$1" in
        --seconds) seconds=$2; shift 2 ;;
        --windows) windows=1; shift ;;
        --) shift; host_options=("$@"); break ;;
        *) echo "usage: $0 [--windows] [--seconds N] [-- HOST OPTIONS...]" >&2; exit 2 ;;
    esac
done
work_name=kestrum-measure-viewer
# shellcheck source=measure-common.sh
. "$(dirname "$0")/measure-common.sh"

prepare_viewer "$windows"

clock_ticks=$(getconf CLK_TCK)
cpu_ticks() {  # pid: user + system time in clock ticks
    awk '{ print $14 + $15 }' "/proc/$1/stat"
}
peak_rss_mb() {  # pid
    awk '/^VmHWM:/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"
}

# Samples both processes over the same $seconds and prints "cpu% peak-MB cpu% peak-MB mean-fps"
# (kestrum-connect's, then the viewer's); the viewer's pictures per second come from its window
# title once a second.
measure_both() {  # connect pid, viewer pid, viewer window
    local connect_start viewer_start connect_end viewer_end fps_samples=()
    connect_start=$(cpu_ticks "$1")
    viewer_start=$(cpu_ticks "$2")
    for _ in $(seq "$seconds"); do
        sleep 1
        fps_samples+=("$(xdotool getwindowname "$3" 2>/dev/null |
            sed -nE 's/.*   ([0-9]+) fps   .*/\1/p')")
    done
    connect_end=$(cpu_ticks "$1")
    viewer_end=$(cpu_ticks "$2")
    percent() { awk -v t="$1" -v hz="$clock_ticks" -v s="$seconds" 'BEGIN { printf "%.1f", 100 * t / hz / s }'; }
    echo "$(percent $((connect_end - connect_start))) $(peak_rss_mb "$1")" \
        "$(percent $((viewer_end - viewer_start))) $(peak_rss_mb "$2")" \
        "$(printf '%s\n' "${fps_samples[@]}" | awk 'NF { s += $1; n++ } END { if (n) printf "%.1f", s / n; else print "-" }')"
}

start_relay
password="measure-$RANDOM$RANDOM"
start_host() {  # name; prints the host's ID
    KESTRUM_HOST_PASSWORD=$password "$bin/kestrum-host" --relay "$relay_tcp" --relay-udp "$relay_udp" \
        --data "$work/$1" "${host_options[@]}" >"$work/$1.out" 2>"$work/$1.log" &
    pids+=($!)
    wait_until 20 grep -qE '^[0-9]{3} [0-9]{3} [0-9]{4}$' "$work/$1.out" ||
        fail "the host did not come online: $(cat "$work/$1.log")"
}
start_host host-connect
start_host host-viewer
connect_host_id=$(head -n 1 "$work/host-connect.out")
viewer_host_id=$(head -n 1 "$work/host-viewer.out")
export KESTRUM_RELAY=$relay_tcp KESTRUM_RELAY_UDP=$relay_udp
echo "host ${host_options[*]}; $seconds s after $warmup s of pictures, both programs over the" \
    "same seconds; one run, machine shared"

start_private_display 2000x1200

run_pair() {  # label, client width, client height (empty: the first size)
    local connect_pid window pid fps connect_cpu connect_rss cpu rss
    XDG_DATA_HOME="$work/connect" KESTRUM_PASSWORD=$password \
        "$bin/kestrum-connect" "$connect_host_id" --json --seconds $((seconds + warmup + 60)) \
        >"$work/connect.jsonl" 2>"$work/connect.err" &
    connect_pid=$!
    pids+=("$connect_pid")

    if [ -n "$windows" ]; then
        # Under Wine the viewer keeps its key and pins in the prefix's own APPDATA.
        wine "$viewer_exe" >"$work/viewer.out" 2>"$work/viewer.err" &
    else
        APPDATA="$work/viewer" SDL_RENDER_DRIVER=software "$bin/kestrum-viewer" \
            2>"$work/viewer.err" &
    fi
    pid=$!
    pids+=("$pid")
    wait_until 40 bash -c "xdotool search --onlyvisible --name '^Kestrum$' >/dev/null" ||
        fail "no viewer window"
    window=$(xdotool search --onlyvisible --name '^Kestrum$' | head -n 1)
    if [ -n "$2" ]; then
        xdotool windowsize "$window" "$2" "$3"
        sleep 0.5
    fi
    xdotool mousemove --window "$window" 100 100 click 1
    xdotool type "$viewer_host_id"
    if [ -n "$windows" ]; then
        xdotool mousemove --window "$window" 100 160 click 1
        xdotool type "$password"
        xdotool mousemove --window "$window" 60 215 click 1
    else
        xdotool key Tab
        xdotool type "$password"
        xdotool key Return
    fi
    wait_until 30 bash -c "xdotool getwindowname $window | grep -qE '   [1-9][0-9]* fps'" ||
        fail "the viewer showed no pictures: $(xdotool getwindowname "$window")"
    wait_until 30 grep -qE '"fps":[1-9]' "$work/connect.jsonl" ||
        fail "kestrum-connect saw no pictures"
    sleep "$warmup"
    read -r connect_cpu connect_rss cpu rss fps < <(measure_both "$connect_pid" "$pid" "$window")
    printf '%-52s cpu %6s%%  peak rss %6s MB\n' "kestrum-connect" "$connect_cpu" "$connect_rss"
    printf '%-52s cpu %6s%%  peak rss %6s MB  fps %s  cpu ratio %s\n' "kestrum-viewer, $1" \
        "$cpu" "$rss" "$fps" "$(awk -v v="$cpu" -v c="$connect_cpu" 'BEGIN { printf "%.2f", v / c }')"
    xdotool mousemove --window "$window" 10 10 key alt+F4
    wait_until "$close_wait" bash -c "! kill -0 $pid 2>/dev/null" || kill "$pid"
    wait "$pid" 2>/dev/null || true
    kill "$connect_pid" 2>/dev/null || true
    wait "$connect_pid" 2>/dev/null || true
}

run_pair "960x640 window" "" ""
run_pair "1920x1116 window (picture unscaled)" 1920 1116
