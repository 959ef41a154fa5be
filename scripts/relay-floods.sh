#!/usr/bin/env bash
# Runs the floods of kestrum-flood against a fresh kestrum-relay on loopback, one relay per
# flood, and prints the figures. Bounded: every flood ends by itself.
#
#   scripts/relay-floods.sh [RELAY_PROGRAM] [SECONDS]
#
# RELAY_PROGRAM defaults to out/linux/bin/kestrum-relay (build the linux preset first); give
# an older build to compare. The relay's stderr goes to a pipe nobody reads during the garbage
# flood, as a stalled log would.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
relay=${1:-$root/out/linux/bin/kestrum-relay}
seconds=${2:-10}
flood=$root/out/linux/bin/kestrum-flood
work=$(mktemp -d)
pid=
# A relay stuck writing its log may never see SIGTERM: it gets two seconds, then SIGKILL.
stop_relay() {
    if [ -z "$pid" ]; then return; fi
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 20); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    pid=
}
cleanup() {
    stop_relay
    rm -rf "$work"
}
trap cleanup EXIT

# start_relay NAME [stderr target]: a relay on free ports; sets pid, tcp, udp.
start_relay() {
    local name=$1 err=${2:-$work/$1.log}
    mkdir -p "$work/$name"
    "$relay" --listen 127.0.0.1:0 --udp 127.0.0.1:0 --data "$work/$name" \
        --connect-limit 100000 >"$work/$name.ready" 2>"$err" &
    pid=$!
    for _ in $(seq 100); do
        if grep -q ready "$work/$name.ready" 2>/dev/null; then break; fi
        sleep 0.05
    done
    tcp=$(sed -n 's/.*tcp=127.0.0.1:\([0-9]*\).*/\1/p' "$work/$name.ready")
    udp=$(sed -n 's/.*udp=127.0.0.1:\([0-9]*\).*/\1/p' "$work/$name.ready")
}

echo "== idle connections from 26 addresses (reopened as they close), $seconds s"
start_relay silent
timeout $((seconds + 60)) "$flood" silent "$tcp" "$seconds" || echo "(no figures: the flood did not finish)"
stop_relay

echo "== 1000 host registrations from 26 addresses, kept idle"
start_relay hosts
timeout 120 "$flood" hosts "$tcp" || echo "(no figures: the flood did not finish)"
stop_relay

echo "== garbage connections with stderr on a pipe nobody reads, $seconds s"
mkfifo "$work/stalled"
exec 7<>"$work/stalled"  # held open, never read
start_relay garbage "$work/stalled"
timeout $((seconds + 60)) "$flood" garbage "$tcp" "$seconds" || echo "(no figures: the flood did not finish)"
stop_relay
exec 7>&-

for rate in 40000 90000; do
    echo "== random-token datagrams at $rate a second, $seconds s"
    start_relay "udp$rate"
    timeout $((seconds + 60)) "$flood" udp "$tcp" "$udp" "$rate" "$seconds" ||
        echo "(no figures: the flood did not finish)"
    stop_relay
done
