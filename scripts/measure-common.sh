# shellcheck shell=bash
# What the measuring scripts share; sourced by measure-stream.sh and measure-viewer.sh. It makes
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
