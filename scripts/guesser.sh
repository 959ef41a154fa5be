#!/usr/bin/env bash
# A guesser at one wrong password every 1.5 s from one loopback address while the owner
# connects 15 times from another: relay and kestrum-host on loopback, kestrum-flood guess as
# both viewers. Bounded by SECONDS (default 150) plus a minute.
#
#   scripts/guesser.sh [BIN_DIR] [SECONDS]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$root/out/linux/bin}
seconds=${2:-150}
work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

"$bin/kestrum-relay" --listen 127.0.0.1:0 --udp 127.0.0.1:0 --data "$work/relay" \
    --connect-limit 1000 >"$work/relay.out" 2>"$work/relay.log" &
pids+=($!)
for _ in $(seq 100); do grep -q ready "$work/relay.out" 2>/dev/null && break; sleep 0.05; done
export KESTRUM_RELAY=$(sed -n 's/.*tcp=\([0-9.:]*\).*/\1/p' "$work/relay.out")
export KESTRUM_RELAY_UDP=$(sed -n 's/.*udp=\([0-9.:]*\).*/\1/p' "$work/relay.out")
export KESTRUM_HOST_PASSWORD="the owner's password"
"$bin/kestrum-host" --data "$work/host" --size 320x240 >"$work/host.out" 2>"$work/host.log" &
pids+=($!)
for _ in $(seq 200); do grep -q "online as" "$work/host.log" 2>/dev/null && break; sleep 0.05; done
host_id=$(sed -n "s/.*online as \([0-9 ]*\).*/\1/p" "$work/host.log" | head -1 | tr -d " ")
timeout $((seconds + 60)) "$bin/kestrum-flood" guess "${KESTRUM_RELAY##*:}" "$host_id" \
    "$KESTRUM_HOST_PASSWORD" "$seconds"
grep -c "turned away" "$work/host.log" | sed 's/^/guesses turned away without a handshake: /'
