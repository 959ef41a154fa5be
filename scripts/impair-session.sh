#!/usr/bin/env bash
# One session over an impaired network, measured. The relay and the host run in a network
# namespace of their own; the viewer (kestrum-connect, or kestrum-viewer.exe under Wine) runs
# here and reaches the relay (over TLS) through a tap device, a vde hub and a wirefilter that
# delays both directions. Loss is made with
# nftables inside the namespace, on the relay's datagrams towards the viewer. A bandwidth cap
# is the wirefilter's: a bottleneck with a queue in front of it, unbounded or of a given size,
# beyond which datagrams are dropped.
#
# usage: impair-session.sh PROFILE [options] [-- HOST_OPTIONS...]
#   PROFILE      clean | lossPCT (e.g. loss1, loss5) | burst | wan50 | outageMS (e.g. outage500,
#                outage8000) | capKB (a bottleneck of KB kB/s both ways, e.g. cap1000) |
#                capKBqQKB (the same with a queue of QKB kB, e.g. cap1000q150) |
#                delayMS or delayMS+JMS (MS each way, +-JMS of jitter, e.g. delay60+30) |
#                routeMS-MS (one delay each way, the other for good from the middle of the
#                run: a route that changes, e.g. route10-150, route10+5-150+30) | capKBforS (a cap of KB kB/s
#                both ways for the first S seconds of the session, then none, e.g. cap1000for10)
#   --bin DIR    where kestrum-relay, kestrum-host and kestrum-connect are (default out/linux/bin)
#   --seconds N  measured seconds after a 2 s warm-up (default 10)
#   --work DIR   logs and keys (default: a temporary folder, removed at the end)
#   --json       one JSON line with the figures instead of the table row
#   --x11-video WxH  the host captures an Xvfb display of its own of that size on which ffplay
#                plays a moving test picture with noise; host options then default to
#                --source x11 --fps 30 --bitrate 8M
#   --viewer windows  kestrum-viewer.exe under Wine instead of kestrum-connect, on the X display
#                in DISPLAY or on an Xvfb display of its own; its form is filled with xdotool and
#                its title (fps, kbps, ms) read once a second. The latency columns stay empty,
#                the first picture is the first title with pictures (to the second), and with
#                --work the window is kept as shot-N.png at the start, middle and end.
#   --viewer-exe FILE  the Windows viewer (default out/windows/bin/kestrum-viewer.exe)
#   --wineprefix DIR  a Wine prefix to use and keep (default: a fresh one in the work folder)
# HOST_OPTIONS go to kestrum-host (default: --size 1920x1080 --fps 60 --bitrate 15M).
#
# Prints: profile, pictures per second shown, kB/s received, FrameLost the host received,
# recoveries it made, FrameLost it let pass, for outageMS how long after the link came back
# the next picture was shown (ms), then the latency from capture to picture (median of the
# seconds' p50, highest of their p95, and the last second's p50, ms), how long after the viewer
# started its first picture showed (ms), and the host's bitrate at the end, its lowest (kbit/s)
# and its cuts. Needs root (namespaces, taps, nftables). Every wait
# is bounded and everything started here is stopped, and every namespace, tap and nftables
# table removed, on exit.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
profile=${1:-}
[ -n "$profile" ] || { sed -n '10,19p' "$0" >&2; exit 2; }
shift
bin=$here/../out/linux/bin
seconds=10
work=
json=0
x11_video=0
viewer_kind=connect
viewer_exe=$here/../out/windows/bin/kestrum-viewer.exe
wine_prefix=
host_options=()
while [ $# -gt 0 ]; do
    case $1 in
        --bin) bin=$2; shift 2 ;;
        --seconds) seconds=$2; shift 2 ;;
        --work) work=$2; shift 2 ;;
        --json) json=1; shift ;;
        --x11-video) x11_video=$2; shift 2 ;;
        --viewer) viewer_kind=$2; shift 2 ;;
        --viewer-exe) viewer_exe=$2; shift 2 ;;
        --wineprefix) wine_prefix=$2; shift 2 ;;
        --) shift; host_options=("$@"); break ;;
        *) echo "impair-session: unknown option $1" >&2; exit 2 ;;
    esac
done
if [ ${#host_options[@]} -eq 0 ]; then
    if [ $x11_video != 0 ]; then
        host_options=(--source x11 --fps 30 --bitrate 8M)
    else
        host_options=(--size 1920x1080 --fps 60 --bitrate 15M)
    fi
fi

loss_permille=0
delay=
band=
queue=
later_delay=
lift_after=
case $profile in
    clean) ;;
    loss[0-9]*) loss_permille=$((${profile#loss} * 10)) ;;
    cap[0-9]*for[0-9]*)  # kB/s, then seconds
        band=${profile#cap}; band=$((${band%for*} * 1000))
        lift_after=${profile#*for} ;;
    cap[0-9]*q[0-9]*)  # kB/s and kB
        band=${profile#cap}; band=$((${band%q*} * 1000))
        queue=$((${profile#*q} * 1000)) ;;
    cap[0-9]*) band=$((${profile#cap} * 1000)) ;;
    burst) ;;      # 60 % loss during 60 ms windows, about one a second
    wan50) delay=25+5 ;;  # each way: 50 ms round trip, +-10 ms
    delay[0-9]*) delay=${profile#delay}
        [[ $delay =~ ^[0-9]+(\+[0-9]+)?$ ]] || { echo "impair-session: bad profile $profile" >&2; exit 2; } ;;
    route[0-9]*-[0-9]*) delay=${profile#route}; later_delay=${delay#*-}; delay=${delay%-*}
        [[ $delay =~ ^[0-9]+(\+[0-9]+)?$ && $later_delay =~ ^[0-9]+(\+[0-9]+)?$ ]] ||
            { echo "impair-session: bad profile $profile" >&2; exit 2; } ;;
    outage[0-9]*) ;;  # everything lost for MS milliseconds in the middle of the run
    *) echo "impair-session: unknown profile $profile" >&2; exit 2 ;;
esac

fail() { echo "impair-session: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || fail "needs root for namespaces, taps and nftables"
for tool in ip nft vde_switch wirefilter openssl; do
    command -v $tool >/dev/null || fail "$tool is not installed"
done
case $viewer_kind in
    connect) viewer_programs=(kestrum-connect) ;;
    windows)
        viewer_programs=()
        [ -f "$viewer_exe" ] || fail "$viewer_exe is missing: build the windows preset"
        viewer_exe=$(cd "$(dirname "$viewer_exe")" && pwd)/$(basename "$viewer_exe")
        for tool in wine wineserver wineboot winepath xdotool import Xvfb xdpyinfo; do
            command -v $tool >/dev/null || fail "$tool is not installed"
        done
        ;;
    *) fail "unknown viewer $viewer_kind (connect or windows)" ;;
esac
for program in kestrum-relay kestrum-host "${viewer_programs[@]}"; do
    [ -x "$bin/$program" ] || fail "$bin/$program is missing"
done

keep_work=1
if [ -z "$work" ]; then
    work=$(mktemp -d /tmp/kestrum-impair.XXXXXX)
    keep_work=0
fi
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)

id=$$
ns=kimp$id
tap_out=ki${id}a  # this side, on the hub
tap_in=ki${id}b   # inside the namespace, behind the wirefilter
subnet=10.253.$((id % 250)).
outside=${subnet}1
inside=${subnet}2
pids=()

cleanup() {
    local pid
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${pids[@]}"; do
        for _ in 1 2 3 4 5 6 7 8 9 10; do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -9 "$pid" 2>/dev/null || true
    done
    if declare -F stop_windows_viewer >/dev/null; then
        stop_windows_viewer
    fi
    # The hub daemonizes, so it is found by its socket, which is this run's alone, also when
    # its pid file was not written yet; once its tap is gone a hub left behind spins on a core.
    local hub="vde_switch .*--sock $work/switch "
    pkill -TERM -f "$hub" 2>/dev/null || true
    for _ in 1 2 3 4 5 6 7 8 9 10; do
        pgrep -f "$hub" >/dev/null || break
        sleep 0.1
    done
    pkill -KILL -f "$hub" 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true  # takes its nftables table and tap along
    ip link del "$tap_out" 2>/dev/null || true
    [ $keep_work = 1 ] || rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

wait_for() {  # seconds, description, command...
    local limit=$1 what=$2
    shift 2
    local deadline=$((SECONDS + limit))
    until "$@" >/dev/null 2>&1; do
        [ $SECONDS -lt $deadline ] || fail "timed out waiting for $what"
        sleep 0.1
    done
}

# ---- the network: tap (here) - hub - wirefilter - tap (namespace) ----
ip netns add "$ns"
ip netns exec "$ns" ip link set lo up
vde_switch --daemon --hub --tap "$tap_out" --sock "$work/switch" --pidfile "$work/switch.pid" \
    >/dev/null
wait_for 5 "the vde hub" test -S "$work/switch/ctl" -a -s "$work/switch.pid"
# wirefilter reads commands from standard input; it stays up while that stays open.
mkfifo "$work/filter.in"
sleep infinity >"$work/filter.in" &
pids+=($!)
filter_args=(-v "$work/switch:tap://$tap_in")
[ -z "$delay" ] || filter_args+=(-d "$delay")
[ -z "$band" ] || filter_args+=(-b "$band")
[ -z "$queue" ] || filter_args+=(-c "$queue")
ip netns exec "$ns" wirefilter "${filter_args[@]}" <"$work/filter.in" >"$work/filter.log" 2>&1 &
pids+=($!)
wait_for 5 "the namespace's tap" ip netns exec "$ns" ip link show "$tap_in"
ip addr add "$outside/30" dev "$tap_out"
ip link set "$tap_out" up
ip netns exec "$ns" ip addr add "$inside/30" dev "$tap_in"
ip netns exec "$ns" ip link set "$tap_in" up

nft_in() { ip netns exec "$ns" nft "$@"; }
nft_in add table inet impair
nft_in add chain inet impair out '{ type filter hook output priority 0; policy accept; }'
nft_in add chain inet impair in '{ type filter hook input priority 0; policy accept; }'
if [ $loss_permille -gt 0 ]; then
    nft_in add rule inet impair out oifname "$tap_in" udp sport 7071 \
        numgen random mod 1000 '<' $loss_permille drop
fi

if [ $x11_video != 0 ]; then
    for tool in Xvfb ffplay xdpyinfo; do
        command -v $tool >/dev/null || fail "$tool is not installed"
    done
    display=:$((200 + id % 300))
    Xvfb "$display" -screen 0 "${x11_video}x24" -nolisten tcp -noreset >"$work/xvfb.log" 2>&1 &
    pids+=($!)
    wait_for 10 "the Xvfb display" xdpyinfo -display "$display"
    DISPLAY=$display SDL_AUDIODRIVER=dummy ffplay -loglevel error -an -fs -autoexit \
        -t $((seconds + 40)) -f lavfi -i "testsrc2=s=$x11_video:r=30,noise=alls=12:allf=t" \
        >"$work/ffplay.log" 2>&1 &
    pids+=($!)
    export DISPLAY=$display
fi

# ---- relay and host inside, viewer here ----
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -subj /CN=kestrum-impair -addext subjectAltName=DNS:relay.kestrum.test \
    -keyout "$work/key.pem" -out "$work/cert.pem" >/dev/null 2>&1
ip netns exec "$ns" "$bin/kestrum-relay" --listen 0.0.0.0:7070 --udp 0.0.0.0:7071 \
    --tls-cert "$work/cert.pem" --tls-key "$work/key.pem" --data "$work/relay" \
    >"$work/relay.log" 2>&1 &
pids+=($!)
wait_for 10 "the relay" ip netns exec "$ns" bash -c "exec 3<>/dev/tcp/127.0.0.1/7070"

password="impair-$RANDOM$RANDOM"
KESTRUM_HOST_PASSWORD=$password KESTRUM_TLS_CA=$work/cert.pem \
    KESTRUM_TLS_NAME=relay.kestrum.test \
    ip netns exec "$ns" "$bin/kestrum-host" --relay "$inside:7070" --relay-udp 127.0.0.1:7071 \
    --data "$work/host" "${host_options[@]}" >"$work/host.out" 2>"$work/host.log" &
pids+=($!)
wait_for 20 "the host's ID" grep -q '^[0-9]' "$work/host.out"
host_id=$(head -1 "$work/host.out" | tr -d ' ')

total=$((seconds + 2))
if [ $viewer_kind = connect ]; then
    picture_times=()
    if "$bin/kestrum-connect" --help 2>&1 | grep -q -- --picture-times; then
        picture_times=(--picture-times)
    fi
    viewer_started_ms=$(date +%s%3N)
    KESTRUM_PASSWORD=$password KESTRUM_RELAY=$inside:7070 KESTRUM_RELAY_UDP=$inside:7071 \
        KESTRUM_TLS_CA=$work/cert.pem KESTRUM_TLS_NAME=relay.kestrum.test APPDATA=$work/viewer \
        timeout $((total + 30)) "$bin/kestrum-connect" "$host_id" --json "${picture_times[@]}" \
        --seconds $total >"$work/viewer.out" 2>"$work/viewer.log" &
    viewer=$!
    pids+=($viewer)
    session_started() { grep -q '"fps"' "$work/viewer.out"; }
else
    # shellcheck source=impair-windows-viewer.sh
    source "$here/impair-windows-viewer.sh"
    start_windows_viewer
    session_started() { [ -s "$work/titles.txt" ]; }
fi

# Loss bursts, the outage, the route change and the lifted cap are switched from here, against the
# clock the viewer's statistics run on; each ends with the session. The wirefilter takes its
# commands on standard input.
outage_end_ms=
filter_command() { echo "$*" >"$work/filter.in"; }
case $profile in
    route[0-9]*)
        wait_for 60 "the session" session_started
        sleep $((total / 2))
        filter_command delay "$later_delay"
        echo "impair-session: delay $later_delay ms each way from $(date +%s%3N)" >>"$work/filter.log"
        ;;
    cap[0-9]*for[0-9]*)
        wait_for 60 "the session" session_started
        sleep "$lift_after"
        filter_command bandwidth 0
        echo "impair-session: cap lifted at $(date +%s%3N)" >>"$work/filter.log"
        ;;
    burst)
        (
            rounds=$((total * 2))
            for _ in $(seq $rounds); do
                sleep 0.$((RANDOM % 5 + 3))
                handle=$(nft_in -e -a add rule inet impair out oifname "$tap_in" udp sport 7071 \
                    numgen random mod 100 '<' 60 drop | sed -n 's/.*# handle //p')
                sleep 0.06
                nft_in delete rule inet impair out handle "$handle"
            done
        ) &
        pids+=($!)
        ;;
    outage[0-9]*)
        wait_for 60 "the session" session_started
        sleep $((total / 2))
        outage_ms=${profile#outage}
        a=$(nft_in -e -a add rule inet impair out oifname "$tap_in" drop | sed -n 's/.*# handle //p')
        b=$(nft_in -e -a add rule inet impair in iifname "$tap_in" drop | sed -n 's/.*# handle //p')
        sleep "$(printf '%d.%03d' $((outage_ms / 1000)) $((outage_ms % 1000)))"
        nft_in delete rule inet impair out handle "$a"
        nft_in delete rule inet impair in handle "$b"
        outage_end_ms=$(date +%s%3N)
        ;;
esac

if [ $viewer_kind = connect ]; then
    wait_for $((total + 40)) "the end of the session" bash -c "! kill -0 $viewer"
    wait $viewer || fail "kestrum-connect failed: $(tail -3 "$work/viewer.log" | tr '\n' ' ')"
else
    finish_windows_viewer
fi

# The host writes its session figures once it has seen the viewer go (older hosts never do);
# behind a deep queue the viewer's Bye takes seconds to reach it.
for _ in $(seq 200); do
    grep -q 'session figures' "$work/host.log" && break
    sleep 0.1
done

# Figures: the seconds after the warm-up.
[ $viewer_kind = connect ] || windows_viewer_seconds >"$work/viewer.out"
read -r fps kbps < <(grep '"fps"' "$work/viewer.out" | tail -n +3 | awk -F'[:,}]' '
    { for (i = 1; i < NF; i++) {
          if ($i ~ /"fps"/) f += $(i + 1)
          if ($i ~ /"kbps"/) k += $(i + 1)
      }
      n++ }
    END { if (n == 0) n = 1; printf "%.1f %.0f\n", f / n, k / n }')
lost=$(sed -n 's/.*figures: \([0-9]*\) FrameLost.*/\1/p' "$work/host.log" | tail -1)
recoveries=$(sed -n 's/.*recoveries \([0-9]*\).*/\1/p' "$work/host.log" | tail -1)
passed=$(sed -n 's/.*FrameLost let pass \([0-9]*\).*/\1/p' "$work/host.log" | tail -1)
bitrate_end=$(sed -n 's/.*bitrate at the end \([0-9]*\) kbit.*/\1/p' "$work/host.log" | tail -1)
bitrate_lowest=$(sed -n 's/.*bitrate at the end .*, lowest \([0-9]*\) kbit.*/\1/p' "$work/host.log" |
    tail -1)
cuts=$(sed -n 's/.* \([0-9]*\) cuts in .*/\1/p' "$work/host.log" | tail -1)
# Latency over the seconds after the warm-up: the median of their p50, the highest p95, the
# last second's p50.
latencies=$(grep '"latency_p50"' "$work/viewer.out" | tail -n +3 |
    sed 's/.*"latency_p50":\([0-9.]*\),"latency_p95":\([0-9.]*\).*/\1 \2/' || true)
latency_p50=null latency_p95=null latency_last=null
if [ -n "$latencies" ]; then
    count=$(wc -l <<<"$latencies")
    latency_p50=$(cut -d' ' -f1 <<<"$latencies" | sort -n | sed -n "$(((count + 1) / 2))p")
    latency_p95=$(cut -d' ' -f2 <<<"$latencies" | sort -n | tail -1)
    latency_last=$(tail -1 <<<"$latencies" | cut -d' ' -f1)
fi
first_picture_ms=
first=$(grep -m1 -o '"picture_ms":[0-9]*' "$work/viewer.out" | cut -d: -f2 || true)
[ -z "$first" ] || first_picture_ms=$((first - viewer_started_ms))
resumed_ms=
if [ -n "$outage_end_ms" ]; then
    # The first picture after the link came back, from the viewer's picture times.
    first=$(awk -v t="$outage_end_ms" -F'[:,}]' '/"picture_ms"/ {
        for (i = 1; i < NF; i++) if ($i ~ /"picture_ms"/ && $(i + 1) >= t) { print $(i + 1); exit } }' \
        "$work/viewer.out")
    [ -z "$first" ] || resumed_ms=$((first - outage_end_ms))
fi

if [ $json = 1 ]; then
    printf '{"profile":"%s","fps":%s,"kbps":%s,"lost":%s,"recoveries":%s,"passed":%s,"resumed_ms":%s,' \
        "$profile" "$fps" "$kbps" "${lost:-null}" "${recoveries:-null}" "${passed:-null}" \
        "${resumed_ms:-null}"
    printf '"latency_p50":%s,"latency_p95":%s,"latency_last":%s,"first_picture_ms":%s,' \
        "$latency_p50" "$latency_p95" "$latency_last" "${first_picture_ms:-null}"
    printf '"bitrate_end":%s,"bitrate_lowest":%s,"cuts":%s}\n' "${bitrate_end:-null}" \
        "${bitrate_lowest:-null}" "${cuts:-null}"
else
    printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$profile" \
        "$fps" "$kbps" "${lost:--}" "${recoveries:--}" "${passed:--}" "${resumed_ms:--}" \
        "$latency_p50" "$latency_p95" "$latency_last" "${first_picture_ms:--}" \
        "${bitrate_end:--}" "${bitrate_lowest:--}" "${cuts:--}"
fi
