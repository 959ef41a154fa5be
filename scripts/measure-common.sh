# shellcheck shell=bash
# What the measuring scripts share; sourced by measure-stream.sh, measure-viewer.sh and
# viewer-cycles.sh. It makes
# the work folder (a fresh temporary one, removed on exit) and brings the end-to-end scripts'
# helpers from e2e-common.sh: everything started is put in pids and stopped on exit, bounded
# waits, a private Xvfb display and the relay. Failures say "measure:"; nothing else is said
# on the way, so that the figures are all a script prints.
# The sourcing script sets work_name, the temporary folder's name before its random part.

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bin="${KESTRUM_BIN_DIR:-$root/out/linux/bin}"
relay_program=$bin/kestrum-relay
step_timeout=20
fail_prefix="measure:"
# shellcheck source=e2e-common.sh
. "$root/scripts/e2e-common.sh"
note() { :; }

work=$(mktemp -d "${TMPDIR:-/tmp}/$work_name.XXXXXX")
trap 'cleanup; rm -rf "$work"' EXIT

# The viewer a script drives: with an argument, kestrum-viewer.exe ($KESTRUM_VIEWER_EXE, or the
# Windows build's) under Wine in a prefix of its own in the work folder; without, the Linux
# viewer. Sets viewer_exe and close_wait, the seconds for the viewer to end after Alt+F4.
prepare_viewer() {  # [windows]
    viewer_exe=${KESTRUM_VIEWER_EXE:-$root/out/windows/bin/kestrum-viewer.exe}
    close_wait=5
    [ -n "${1:-}" ] || return 0
    close_wait=30  # Wine takes its time
    [ -f "$viewer_exe" ] || fail "$viewer_exe is missing: './kestrum build' builds the Windows target"
    require_tools wine wineserver wineboot
    export WINEPREFIX=$work/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    stop_extras() { wineserver -k 2>/dev/null || true; }
    timeout 120 wineboot -i >/dev/null 2>&1 || true
    timeout 60 wineserver -w 2>/dev/null || true
}
