#!/usr/bin/env bash
# Recovery over an impaired network, asserted on behaviour (no timings): with 5 % of the
# relay's datagrams lost the picture keeps moving and parity is sent; without parity the storm
# of FrameLost gets fewer recoveries than FrameLost, at most one per 100 ms; and after a 500 ms
# outage pictures come again in the same session. Uses impair-session.sh; skipped (77) where namespaces, nftables or vde are
# not available.
#
# usage: impair-check.sh BIN_DIR WORK_DIR
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
bin=$1
work=$2

if [ "$(id -u)" != 0 ]; then
    echo "impair-check: needs root; skipped" >&2
    exit 77
fi
if [ ! -c /dev/net/tun ]; then
    echo "impair-check: no /dev/net/tun for tap devices; skipped" >&2
    exit 77
fi
for tool in ip nft vde_switch wirefilter openssl; do
    command -v $tool >/dev/null || { echo "impair-check: no $tool; skipped" >&2; exit 77; }
done
if ! ip netns add kimpcheck$$ 2>/dev/null; then
    echo "impair-check: cannot make a network namespace; skipped" >&2
    exit 77
fi
if ! ip netns exec kimpcheck$$ nft add table inet probe 2>/dev/null; then
    ip netns del kimpcheck$$
    echo "impair-check: nftables does not work here; skipped" >&2
    exit 77
fi
ip netns del kimpcheck$$

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

host=(--source desktop --size 1280x720 --fps 30 --bitrate 4M)
rm -rf "$work"
mkdir -p "$work"

figure() {  # file, name
    sed -n "s/.*\"$2\":\\([^,}]*\\).*/\\1/p" "$1"
}

# ---- 5 % loss ----
"$here/impair-session.sh" loss5 --bin "$bin" --seconds 6 --work "$work/loss5" --json \
    -- "${host[@]}" >"$work/loss5.json" || fail "the loss5 session did not run"
cat "$work/loss5.json"
# The seconds after the first three, by when the parity share has followed the losses.
seconds_shown=$(grep '"fps"' "$work/loss5/viewer.out" | tail -n +4)
[ -n "$seconds_shown" ] || fail "no statistics from the viewer"
if grep -q '"fps":0,' <<<"$seconds_shown"; then
    fail "the picture stood still for a second at 5 % loss: $(tr '\n' ' ' <<<"$seconds_shown")"
fi
parity=$(sed -n 's/.*parity datagrams \([0-9]*\).*/\1/p' "$work/loss5/host.log" | tail -1)
[ "${parity:-0}" -gt 0 ] || fail "no parity was sent at 5 % loss"

# ---- 5 % loss without parity: nearly every frame is hit, a storm of FrameLost ----
"$here/impair-session.sh" loss5 --bin "$bin" --seconds 6 --work "$work/storm" --json \
    -- "${host[@]}" --fec off >"$work/storm.json" || fail "the session without parity did not run"
cat "$work/storm.json"
lost=$(figure "$work/storm.json" lost)
recoveries=$(figure "$work/storm.json" recoveries)
[ "$lost" != null ] && [ "$recoveries" != null ] || fail "the host reported no session figures"
# At most one recovery per recovery interval (100 ms at the least) over the session's 8 s,
# and a storm brings several FrameLost per interval.
[ "$recoveries" -le 81 ] || fail "$recoveries recoveries in 8 s"
[ "$recoveries" -lt "$lost" ] || fail "every one of $lost FrameLost got a recovery"

# ---- 500 ms outage ----
"$here/impair-session.sh" outage500 --bin "$bin" --seconds 6 --work "$work/outage" --json \
    -- "${host[@]}" >"$work/outage.json" || fail "the outage500 session did not run"
cat "$work/outage.json"
resumed=$(figure "$work/outage.json" resumed_ms)
[ "$resumed" != null ] && [ -n "$resumed" ] || fail "no picture after the link came back"
grep -q '"status":"Connection lost"' "$work/outage/viewer.out" &&
    fail "the outage ended the session"
# The frames lost in the outage are noticed and answered, though none was half received.
[ "$(figure "$work/outage.json" recoveries)" -ge 1 ] || fail "the outage brought no recovery"
echo "impair-check: passed"
