#!/usr/bin/env bash
# Measures one stream end to end on loopback: a relay, a kestrum-host started with the given
# options, and kestrum-connect --json for a number of seconds. Prints the viewer's per-second
# lines, then a summary: pictures per second, kbit/s, frames lost, decode and latency figures
# as the viewer reports them, and the viewer's CPU time and peak resident memory.
#   measure-stream.sh [--seconds N] [--display WxH] [--play] [--anchor] -- HOST OPTIONS...
# --display starts a private Xvfb of that size for the host (use with --source x11); --play
# puts a moving 60 fps video on it full screen (ffplay of a generated test source). --anchor
# saves the stream the viewer received and decodes it again with `ffmpeg -threads 1`, the
# anchor for the viewer's CPU time a picture: once as fast as it goes and once paced at the
# stream's rate (-re), as the viewer decodes it. KEEP_STREAM=FILE keeps a copy of the stream.
set -euo pipefail

seconds=10
display_size=""
play=false
anchor=false
while [ $# -gt 0 ]; do
    case "$1" in
        --seconds) seconds=$2; shift 2 ;;
        --display) display_size=$2; shift 2 ;;
        --play) play=true; shift ;;
        --anchor) anchor=true; shift ;;
        --) shift; break ;;
        *) echo "usage: $0 [--seconds N] [--display WxH] [--play] [--anchor] -- HOST OPTIONS..." >&2; exit 2 ;;
    esac
done
work_name=kestrum-measure
# shellcheck source=measure-common.sh
. "$(dirname "$0")/measure-common.sh"

if [ -n "$display_size" ]; then
    start_private_display "$display_size"
    if $play; then
        ffplay -loglevel error -nostats -fs -an -f lavfi \
            "testsrc2=size=${display_size}:rate=60,format=yuv420p" >/dev/null 2>&1 &
        pids+=($!)
        sleep 1
    fi
fi

start_relay
password=measure-$RANDOM$RANDOM
KESTRUM_HOST_PASSWORD="$password" "$bin/kestrum-host" --relay "$relay_tcp" --relay-udp "$relay_udp" \
    --data "$work/host" "$@" >"$work/host.out" 2>"$work/host.log" &
host_pid=$!
pids+=("$host_pid")
host_id=""
for _ in $(seq 100); do
    host_id=$(head -n 1 "$work/host.out" 2>/dev/null || true)
    [ -n "$host_id" ] && break
    kill -0 "$host_pid" 2>/dev/null || break
    sleep 0.1
done
if [ -z "$host_id" ]; then
    echo "measure: the host did not come online" >&2
    cat "$work/relay.err" "$work/host.log" >&2
    exit 1
fi

save=()
if $anchor; then
    save=(--save-stream "$work/stream.h264")
fi
set +e
KESTRUM_RELAY="$relay_tcp" KESTRUM_RELAY_UDP="$relay_udp" KESTRUM_PASSWORD="$password" \
    XDG_DATA_HOME="$work/viewer" \
    /usr/bin/time -f '%U %S %M' -o "$work/time" \
    "$bin/kestrum-connect" "$host_id" --seconds "$seconds" --json "${save[@]}" >"$work/connect.out"
status=$?
set -e
cat "$work/connect.out"
[ "$status" -eq 0 ] || echo "measure: kestrum-connect ended with status $status" >&2
grep -E 'frames|encod|key' "$work/host.log" | tail -n 3 >&2 || true
: >"$work/anchor"
if $anchor; then
    rate=30
    for ((i = 1; i < $#; i++)); do
        [ "${!i}" = --fps ] && { next=$((i + 1)); rate=${!next}; }
    done
    [ -n "${KEEP_STREAM:-}" ] && cp "$work/stream.h264" "$KEEP_STREAM"
    /usr/bin/time -f '%U %S' -o "$work/anchor.time" \
        ffmpeg -hide_banner -loglevel error -nostdin -threads 1 -i "$work/stream.h264" -f null - \
        2>/dev/null
    /usr/bin/time -f '%U %S' -o "$work/paced.time" \
        ffmpeg -hide_banner -loglevel error -nostdin -threads 1 -re -framerate "$rate" \
        -i "$work/stream.h264" -f null - 2>/dev/null
    frames=$(ffprobe -v error -count_frames -select_streams v:0 \
        -show_entries stream=nb_read_frames -of csv=p=0 "$work/stream.h264")
    echo "$(tail -n 1 "$work/anchor.time") $(tail -n 1 "$work/paced.time") $frames" >"$work/anchor"
fi

python3 - "$work/connect.out" "$work/time" "$work/anchor" <<'PY'
import json, sys
rows = [json.loads(line) for line in open(sys.argv[1]) if line.startswith('{"fps"')]
user, system, rss_kb = open(sys.argv[2]).read().split()[-3:]
steady = rows[1:] if len(rows) > 2 else rows
def mean(key):
    values = [r[key] for r in steady if key in r]
    return sum(values) / len(values) if values else float('nan')
pictures = sum(r['fps'] for r in rows)
cpu = float(user) + float(system)
print(f"summary: {len(rows)} s, fps {mean('fps'):.1f} (lowest {min((r['fps'] for r in steady), default=0)}), "
      f"kbps {mean('kbps'):.0f}, lost {sum(r.get('lost', 0) for r in rows)}, "
      f"decode {mean('decode_ms'):.2f} ms, latency p50 {mean('latency_p50'):.1f} "
      f"p95 {mean('latency_p95'):.1f} p99 {mean('latency_p99'):.1f} ms")
print(f"summary: viewer cpu {cpu:.2f} s for {pictures} pictures = "
      f"{1000 * cpu / max(pictures, 1):.2f} ms a picture, peak rss {int(rss_kb) / 1024:.1f} MB")
anchor = open(sys.argv[3]).read().split()
if len(anchor) == 5:
    frames = int(anchor[4])
    viewer = 1000 * cpu / max(pictures, 1)
    for name, user, system in (("", anchor[0], anchor[1]), (" -re", anchor[2], anchor[3])):
        anchor_cpu = float(user) + float(system)
        per_picture = 1000 * anchor_cpu / max(frames, 1)
        print(f"summary: ffmpeg -threads 1{name} on the same stream {anchor_cpu:.2f} s for {frames} "
              f"pictures = {per_picture:.2f} ms a picture; viewer / ffmpeg {viewer / per_picture:.2f}")
PY
