# What the end-to-end viewer tests share; sourced by viewer-e2e.sh (Wine), viewer-sdl-e2e.sh,
# viewer-wayland-e2e.sh and, through measure-common.sh, the measuring scripts.
# The sourcing script sets relay_program, host_program, work, password, step_timeout and, if its
# polls should be slower, poll_interval; it may define stop_extras for its own clean-up and set
# fail_prefix for its failure messages. The checks of a viewer's window use viewer_window and
# the script's click_at (client x, client y).

poll_interval=${poll_interval:-0.2}
fail_prefix=${fail_prefix:-FAIL:}
. "$(dirname "${BASH_SOURCE[0]}")/ports.sh"

fail() {
    echo "$fail_prefix $*" >&2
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

# Whether the command succeeds within that many seconds.
wait_until() {  # seconds, command...
    local deadline=$((SECONDS + $1))
    shift
    until "$@"; do
        [ $SECONDS -lt $deadline ] || return 1
        sleep "$poll_interval"
    done
}

# Waits up to $step_timeout seconds for the command to succeed.
wait_for() {  # what, command...
    local what=$1
    shift
    wait_until "$step_timeout" "$@" || fail "timed out waiting for $what"
}

require_tools() {  # command...
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null || fail "$tool is not installed"
    done
}

# Empties the work folder (made absolute) and sets artifacts, its folder of screenshots.
prepare_work_dir() {
    rm -rf "$work"
    mkdir -p "$work/artifacts"
    work=$(cd "$work" && pwd)
    artifacts=$work/artifacts
}

# Starts an Xvfb display of the script's own and exports DISPLAY. It does not reset when its
# last client leaves: while it resets it refuses connections.
start_private_display() {  # WxH
    local display_fd display_number=
    exec {display_fd}<> <(:)
    Xvfb -displayfd "$display_fd" -screen 0 "$1x24" -nolisten tcp -noreset >"$work/xvfb.log" 2>&1 &
    pids+=($!)
    read -r -t "$step_timeout" display_number <&"$display_fd" || true
    exec {display_fd}>&-
    [ -n "$display_number" ] || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
    export DISPLAY=:$display_number
    wait_for "the display $DISPLAY" xdpyinfo >/dev/null 2>&1
    note "display $DISPLAY"
}

# Starts kestrum-relay on free loopback ports and waits until it listens; sets relay_tcp,
# relay_udp and relay_pid.
start_relay() {
    relay_tcp=127.0.0.1:$(free_port)
    relay_udp=127.0.0.1:$(free_port)
    "$relay_program" --listen "$relay_tcp" --udp "$relay_udp" --data "$work/relay" \
        >"$work/relay.out" 2>"$work/relay.err" &
    relay_pid=$!
    pids+=("$relay_pid")
    wait_for "the relay to listen on $relay_tcp" \
        bash -c "ss -Hltn 'sport = :${relay_tcp##*:}' | grep -q ."
}

# Starts kestrum-relay on free loopback ports and kestrum-host on it (extra host options as
# arguments), logging the host's input; sets relay_tcp, relay_udp, host_id_text and host_id.
start_relay_and_host() {
    start_relay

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

# Finds the viewer's window by its first title and sets viewer_window.
find_window() {
    viewer_window=$(xdotool search --onlyvisible --name '^Kestrum$' 2>/dev/null | head -n 1)
    [ -n "$viewer_window" ]
}

window_title() {
    xdotool getwindowname "$viewer_window" 2>/dev/null
}

title_pattern='^Click the picture to control\. Esc releases\.   ([0-9]+) fps   ([0-9]+) kbps   ([0-9]+) ms$'

# Whether the title shows the session's figures with pictures coming in.
title_shows_pictures() {
    local title
    title=$(window_title) || return 1
    [[ $title =~ $title_pattern ]] && [ "${BASH_REMATCH[1]}" -gt 0 ]
}

# Reads the form's status line (x 28, y 250, 700 x 28) of a screenshot with OCR.
status_line() {  # screenshot
    convert "$1" -crop 700x28+28+250 +repage -colorspace Gray -negate -resize 400% \
        "$work/status-line.png"
    tesseract "$work/status-line.png" - --psm 7 2>/dev/null | tr -s ' \n' ' '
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

# Clicks at that point of the picture fitted by check_fitted_picture and checks that the host
# gets a press there, then a release.
check_click_reaches_host() {  # client x, client y
    click_at "$1" "$2"
    wait_for "a pointer press in the host's log" input_log_has '"type":"pointer".*"buttons":1'
    wait_for "a pointer release in the host's log" input_log_has '"type":"pointer".*"buttons":0'
    local press_line release_line expected_x
    press_line=$(grep -nE '"buttons":1' "$work/input.jsonl" | head -n 1 | cut -d: -f1)
    release_line=$(grep -nE '"buttons":0' "$work/input.jsonl" | tail -n 1 | cut -d: -f1)
    [ "$release_line" -gt "$press_line" ] || fail "the pointer release came before the press"
    expected_x=$((($1 - fit_x) * 65535 / fit_w))
    grep -qE "\"x\":$expected_x,\"y\":[0-9]+,\"buttons\":1" "$work/input.jsonl" ||
        fail "the press is not at x $expected_x: $(head -n 3 "$work/input.jsonl")"
}

# Once control is given back, pointer moves over the picture at (picture_x, picture_y) and a
# key reach the host no more, nor does the Esc that gave control back.
check_nothing_forwarded() {  # seconds between moves, seconds to wait for stray events
    local before after offset
    before=$(wc -l <"$work/input.jsonl")
    for offset in 10 40 80 120; do
        xdotool mousemove --window "$viewer_window" $((picture_x + offset)) \
            $((picture_y + offset / 2))
        sleep "$1"
    done
    xdotool key b
    sleep "$2"
    after=$(wc -l <"$work/input.jsonl")
    [ "$after" -eq "$before" ] ||
        fail "$((after - before)) events reached the host after Esc: $(tail -n 3 "$work/input.jsonl")"
    if input_log_has '"scan":1,'; then
        fail "Esc reached the host"
    fi
}

# The key a, pressed and released, reaches the host as scan 30.
check_key_a_reaches_host() {
    xdotool key a
    wait_for "the key a (scan 30) pressed" input_log_has '"type":"key","scan":30,"flags":0,'
    wait_for "the key a (scan 30) released" input_log_has '"type":"key","scan":30,"flags":1,'
}

# Checks a screenshot of a session: the host's test picture (picture_width x picture_height if
# the sourcing script sets them, otherwise 1280x720) fitted into the client
# area less the 36-pixel band, its eight colour bars where the fit puts them, its last rows
# shown, background below and above it and in the band. Sets fit_x, fit_y, fit_w and fit_h.
check_fitted_picture() {  # screenshot, client width, client height
    local shot=$1 client_width=$2 client_height=$3
    local area_height=$((client_height - 36))
    read -r fit_x fit_y fit_w fit_h < <(awk -v tw="$client_width" -v th="$area_height" \
        -v sw="${picture_width:-1280}" -v sh="${picture_height:-720}" 'BEGIN {
        s = tw / sw; if (th / sh < s) s = th / sh;
        w = int(sw * s + 0.5); h = int(sh * s + 0.5);
        printf "%d %d %d %d\n", int((tw - w) / 2), int((th - h) / 2), w, h }')
    note "client ${client_width}x${client_height}, picture at $fit_x,$fit_y size ${fit_w}x${fit_h}"

    # Eight colour bars across the top three fifths of the picture; the moving block or the
    # cursor may cover one.
    local bar_colours=("255 255 255" "255 255 0" "0 255 255" "0 255 0" "255 0 255" "255 0 0"
        "0 0 255" "0 0 0")
    local bars_seen=0 bar_y=$((fit_y + fit_h * 40 / 100)) bar x colour r g b
    for bar in $(seq 0 7); do
        x=$((fit_x + fit_w * (2 * bar + 1) / 16))
        colour=$(pixel "$shot" "$x" "$bar_y")
        read -r r g b <<<"${bar_colours[$bar]}"
        if near "$colour" "$r" "$g" "$b" 48; then
            bars_seen=$((bars_seen + 1))
        else
            note "bar $bar at ($x, $bar_y) is '$colour', expected '${bar_colours[$bar]}'"
        fi
    done
    [ "$bars_seen" -ge 7 ] ||
        fail "only $bars_seen of the 8 colour bars are where the picture belongs"

    # The picture ends where the fit says: its last rows are the light end of the grey ramp,
    # and the rows right below it are background.
    local edge_x=$((fit_x + fit_w * 3 / 4)) last_row below band above
    last_row=$(pixel "$shot" "$edge_x" $((fit_y + fit_h - 3)))
    near "$last_row" 18 17 14 30 &&
        fail "the picture's last rows are missing at y $((fit_y + fit_h - 3))"
    if [ $((fit_y + fit_h + 2)) -lt "$area_height" ]; then
        below=$(pixel "$shot" "$edge_x" $((fit_y + fit_h + 2)))
        near "$below" 18 17 14 3 || fail "below the picture is '$below', not the background"
    fi
    band=$(pixel "$shot" $((client_width / 2)) $((client_height - 18)))
    near "$band" 18 17 14 3 || fail "the band below the picture is '$band', not 18 17 14"
    if [ "$fit_y" -gt 2 ]; then
        above=$(pixel "$shot" $((client_width / 2)) $((fit_y / 2)))
        near "$above" 18 17 14 3 || fail "the bar above the picture is '$above', not 18 17 14"
    fi
    return 0
}
