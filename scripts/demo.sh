#!/usr/bin/env bash
# The demo: a relay and a demo host on loopback, and a viewer connected to them. With a display
# (DISPLAY set) the Linux viewer opens, or with --windows the Windows viewer under Wine, and you
# type the ID and password it is shown; without one, kestrum-connect runs for 10 seconds and
# writes a snapshot of what it saw.
#
# usage: demo.sh [--windows]
set -euo pipefail

windows=false
case "${1:-}" in
    "") ;;
    --windows) windows=true ;;
    *)
        echo "usage: $0 [--windows]" >&2
        exit 2
        ;;
esac

root=$(cd "$(dirname "$0")/.." && pwd)
bin="$root/out/linux/bin"
. "$root/scripts/ports.sh"
demo="$root/build/demo"
mkdir -p "$demo"


cleanup() {
    [ -n "${host_pid:-}" ] && kill "$host_pid" 2>/dev/null || true
    [ -n "${relay_pid:-}" ] && kill "$relay_pid" 2>/dev/null || true
    wait 2>/dev/null || true
}
trap cleanup EXIT

tcp_port=$(free_port)
udp_port=$(free_port)
relay="127.0.0.1:$tcp_port"
relay_udp="127.0.0.1:$udp_port"
random_text=$(head -c 600 /dev/urandom | LC_ALL=C tr -dc 'abcdefghjkmnpqrstuvwxyz23456789')
password=${random_text:0:10}

"$bin/kestrum-relay" --listen "$relay" --udp "$relay_udp" --data "$demo/relay" \
    >"$demo/relay.out" 2>"$demo/relay.log" &
relay_pid=$!

: >"$demo/host.out"
KESTRUM_HOST_PASSWORD="$password" "$bin/kestrum-host" --relay "$relay" --relay-udp "$relay_udp" \
    --data "$demo/host" >"$demo/host.out" 2>"$demo/host.log" &
host_pid=$!

host_id=""
for _ in $(seq 100); do
    host_id=$(head -n 1 "$demo/host.out")
    [ -n "$host_id" ] && break
    if ! kill -0 "$host_pid" 2>/dev/null || ! kill -0 "$relay_pid" 2>/dev/null; then
        break
    fi
    sleep 0.1
done
if [ -z "$host_id" ]; then
    echo "demo: the host did not come online; its log:" >&2
    cat "$demo/relay.log" "$demo/host.log" >&2
    exit 1
fi

cat <<TEXT
Relay:     $relay (UDP $relay_udp), log $demo/relay.log
Host ID:   $host_id
Password:  $password
TEXT

if [ -n "${DISPLAY:-}" ] && $windows; then
    "$root/scripts/demo-windows.sh" "$relay" "$relay_udp" "$demo/appdata" "$host_id" "$password"
    exit
fi
if [ -n "${DISPLAY:-}" ]; then
    echo "Type the ID and password into the viewer's window and press CONNECT; close it to end."
    # The same data folder as kestrum-connect below, so the two share their pins.
    env -u APPDATA XDG_DATA_HOME="$demo/viewer" KESTRUM_RELAY="$relay" \
        KESTRUM_RELAY_UDP="$relay_udp" "$bin/kestrum-viewer"
    exit
fi

echo "No display: running kestrum-connect for 10 seconds."
snapshot="$demo/snapshot.png"
KESTRUM_RELAY="$relay" KESTRUM_RELAY_UDP="$relay_udp" KESTRUM_PASSWORD="$password" \
    XDG_DATA_HOME="$demo/viewer" \
    "$bin/kestrum-connect" "$host_id" --seconds 10 --snapshot "$snapshot"
echo "Snapshot of the host's screen: $snapshot"
