#!/usr/bin/env bash
# The windowed demo: kestrum-viewer.exe under Wine on the display in DISPLAY, pointed at a relay
# that is already running. Returns when the viewer's window is closed.
#
# usage: demo-windows.sh RELAY_TCP RELAY_UDP APPDATA_DIR [HOST_ID PASSWORD]
#   RELAY_TCP, RELAY_UDP  the relay's addresses, IP:PORT
#   APPDATA_DIR           the viewer's APPDATA (its key and pins go to APPDATA_DIR/Kestrum)
#   HOST_ID, PASSWORD     shown as what to type, when given
# KESTRUM_VIEWER_EXE names another build of the viewer.
set -euo pipefail

if [ $# -ne 3 ] && [ $# -ne 5 ]; then
    echo "usage: $0 RELAY_TCP RELAY_UDP APPDATA_DIR [HOST_ID PASSWORD]" >&2
    exit 2
fi
relay=$1
relay_udp=$2
appdata=$3

root=$(cd "$(dirname "$0")/.." && pwd)
viewer_exe=${KESTRUM_VIEWER_EXE:-$root/out/windows/bin/kestrum-viewer.exe}
if [ ! -f "$viewer_exe" ]; then
    echo "demo: $viewer_exe is missing; './kestrum build' makes it" >&2
    exit 1
fi
if [ -z "${DISPLAY:-}" ]; then
    echo "demo: the viewer needs an X display (DISPLAY is not set)" >&2
    exit 1
fi

export WINEPREFIX=${WINEPREFIX:-$root/build/demo-wineprefix}
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -d "$WINEPREFIX" ]; then
    echo "demo: preparing the Wine prefix $WINEPREFIX (once)"
    wineboot -i >/dev/null 2>&1 || true
    wineserver -w 2>/dev/null || true
fi

mkdir -p "$appdata"
appdata_win=$(winepath -w "$appdata")
exe_win=$(winepath -w "$viewer_exe")
# Wine replaces APPDATA with the prefix's own folder when a program starts, so cmd sets it
# inside Wine. cmd gets one line, in which quotes do not survive: no spaces in these paths.
if [[ $appdata_win$exe_win == *" "* ]]; then
    echo "demo: paths with spaces are not supported: $appdata, $viewer_exe" >&2
    exit 1
fi

echo "The viewer opens on display $DISPLAY (relay $relay, UDP $relay_udp)."
if [ $# -eq 5 ]; then
    echo "Type the ID $4 and the password $5, then click CONNECT."
else
    echo "Type the host's ID and password shown above, then click CONNECT."
fi
echo "Click the picture to control the host, Esc to let go; close the window to end."

set +e
KESTRUM_RELAY=$relay KESTRUM_RELAY_UDP=$relay_udp \
    wine cmd /c "set APPDATA=$appdata_win&& $exe_win"
status=$?
set -e
exit "$status"
