# What the end-to-end viewer tests share; sourced by viewer-e2e.sh (Wine) and viewer-sdl-e2e.sh.
# The sourcing script sets relay_program, host_program, work, password, step_timeout and, if its
# polls should be slower, poll_interval; it may define stop_extras for its own clean-up.

poll_interval=${poll_interval:-0.2}

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
note() { echo "e2e [${SECONDS}s]: $*" >&2; }

# Everything started is put in pids; it is stopped on exit, killed after 5 s.
pids=()
cleanup() {
    local pid deadline=$((SECONDS + 5))
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    if declare -F stop_extras >/dev/null; then
        stop_extras
    fi
    for pid in "${pids[@]}"; do
        while kill -0 "$pid" 2>/dev/null && [ $SECONDS -lt $deadline ]; do
            sleep 0.1
        done
        kill -9 "$pid" 2>/dev/null || true
    done
}
trap cleanup EXIT

# Waits up to $step_timeout seconds for the command to succeed.
wait_for() {
    local what=$1
    shift
    local deadline=$((SECONDS + step_timeout))
    until "$@"; do
        [ $SECONDS -lt $deadline ] || fail "timed out waiting for $what"
        sleep "$poll_interval"
    done
}

port_is_free() {  # port, tcp or udp
    local flag=-t
    [ "$2" = udp ] && flag=-u
    [ -z "$(ss -Hna "$flag" "sport = :$1" 2>/dev/null)" ]
}

free_port() {  # tcp or udp
    local port
    for _ in $(seq 200); do
        port=$((20000 + RANDOM % 40000))
        if port_is_free "$port" "$1"; then
            echo "$port"
            return
        fi
    done
    fail "no free $1 port"
}

# Starts kestrum-relay on free loopback ports and kestrum-host on it (extra host options as
# arguments), logging the host's input; sets relay_tcp, relay_udp, host_id_text and host_id.
start_relay_and_host() {
    relay_tcp=127.0.0.1:$(free_port tcp)
    relay_udp=127.0.0.1:$(free_port udp)
    "$relay_program" --listen "$relay_tcp" --udp "$relay_udp" --data "$work/relay" \
        >"$work/relay.out" 2>"$work/relay.err" &
    pids+=($!)
    wait_for "the relay to listen on $relay_tcp" \
        bash -c "ss -Hltn 'sport = :${relay_tcp##*:}' | grep -q ."

    KESTRUM_HOST_PASSWORD=$password "$host_program" --relay "$relay_tcp" --relay-udp "$relay_udp" \
        --data "$work/host" --log-input "$work/input.jsonl" "$@" \
        >"$work/host.out" 2>"$work/host.err" &
    pids+=($!)
    wait_for "the host to print its id" grep -qE '^[0-9]{3} [0-9]{3} [0-9]{4}$' "$work/host.out"
    host_id_text=$(grep -E '^[0-9]{3} [0-9]{3} [0-9]{4}$' "$work/host.out" | head -n 1)
    host_id=${host_id_text// /}
    note "host $host_id_text on relay $relay_tcp / $relay_udp"
}

screenshot() {  # file
    import -window "$viewer_window" "$1"
}

# "R G B" of a pixel of a screenshot.
pixel() {  # file, x, y
    convert "$1" -format "%[fx:int(255*p{$2,$3}.r)] %[fx:int(255*p{$2,$3}.g)] %[fx:int(255*p{$2,$3}.b)]" info:
}

near() {  # "R G B" actual, R, G, B, tolerance
    local r g b
    read -r r g b <<<"$1"
    local d
    for d in $((r - $2)) $((g - $3)) $((b - $4)); do
        [ "${d#-}" -le "$5" ] || return 1
    done
}

exit_status_within() {  # status file, seconds
    local deadline=$((SECONDS + $2))
    until [ -s "$1" ]; do
        [ $SECONDS -lt $deadline ] || return 1
        sleep "$poll_interval"
    done
}

input_log_has() {  # extended regular expression
    grep -qE "$1" "$work/input.jsonl" 2>/dev/null
}
