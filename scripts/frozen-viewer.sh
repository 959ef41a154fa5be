#!/usr/bin/env bash
# How long a frozen viewer (SIGSTOP) keeps a host from the next one: relay, kestrum-host and
# kestrum-connect on loopback; the first viewer is stopped once its pictures flow, then a second
# one tries every half second until it is no longer told "Host is busy". Bounded to a minute.
#
#   scripts/frozen-viewer.sh [BIN_DIR]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$root/out/linux/bin}
work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill -CONT "$pid" 2>/dev/null || true; kill -9 "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

"$bin/kestrum-relay" --listen 127.0.0.1:0 --udp 127.0.0.1:0 --data "$work/relay" \
    >"$work/relay.out" 2>"$work/relay.log" &
pids+=($!)
for _ in $(seq 100); do grep -q ready "$work/relay.out" 2>/dev/null && break; sleep 0.05; done
export KESTRUM_RELAY=$(sed -n 's/.*tcp=\([0-9.:]*\).*/\1/p' "$work/relay.out")
export KESTRUM_RELAY_UDP=$(sed -n 's/.*udp=\([0-9.:]*\).*/\1/p' "$work/relay.out")
export KESTRUM_HOST_PASSWORD="frozen viewer check"
export KESTRUM_PASSWORD=$KESTRUM_HOST_PASSWORD

"$bin/kestrum-host" --data "$work/host" --size 640x360 >"$work/host.out" 2>"$work/host.log" &
pids+=($!)
for _ in $(seq 200); do grep -q "online as" "$work/host.log" 2>/dev/null && break; sleep 0.05; done
host_id=$(sed -n "s/.*online as \([0-9 ]*\).*/\1/p" "$work/host.log" | head -1 | tr -d " ")

XDG_DATA_HOME=$work/viewer1 "$bin/kestrum-connect" --json --seconds 60 "$host_id" \
    >"$work/viewer1.out" 2>&1 &
frozen=$!
pids+=($frozen)
for _ in $(seq 200); do grep -q '"fps"' "$work/viewer1.out" 2>/dev/null && break; sleep 0.05; done
kill -STOP "$frozen"
stopped=$(date +%s.%N)
echo "viewer stopped with SIGSTOP at $(date -u +%T.%3N) while its session ran"

freed=
for attempt in $(seq 100); do
    if XDG_DATA_HOME=$work/viewer2 timeout 10 "$bin/kestrum-connect" --json --seconds 1 \
        "$host_id" >"$work/viewer2.out" 2>&1; then
        freed=$(date +%s.%N)
        break
    fi
    now=$(date +%s.%N)
    if awk "BEGIN{exit !($now - $stopped > 60)}"; then break; fi
    sleep 0.5
done
if [ -n "$freed" ]; then
    awk "BEGIN{printf \"the next viewer got in %.1f s after the first was frozen\\n\", $freed - $stopped}"
else
    echo "the next viewer did not get in within a minute"
fi
grep -E "no word from the viewer|drop conn|pair-end" "$work/host.log" "$work/relay.log" | head -5 || true
