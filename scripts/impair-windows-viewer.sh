# kestrum-viewer.exe under Wine as the viewer of impair-session.sh, which sources this file and
# calls start_windows_viewer once the host has its ID, finish_windows_viewer when the measured
# seconds are over, windows_viewer_seconds for the figures, and stop_windows_viewer on exit.
# It uses impair-session.sh's work, here, inside, host_id, total, keep_work, wine_prefix,
# viewer_exe, x11_video, id, pids, fail and wait_for.

title_pattern='^Click the picture to control\. Esc releases\.   ([0-9]+) fps   ([0-9]+) kbps   ([0-9]+) ms$'

viewer_window=
wine_started=0

stop_windows_viewer() {
    [ $wine_started = 1 ] || return 0
    wineserver -k 2>/dev/null || true
}

viewer_title() { xdotool getwindowname "$viewer_window" 2>/dev/null; }

find_viewer_window() {
    viewer_window=$(xdotool search --onlyvisible --name '^Kestrum$' 2>/dev/null | head -n 1)
    [ -n "$viewer_window" ]
}

click_viewer_at() {  # client x, client y
    xdotool mousemove --window "$viewer_window" "$1" "$2"
    sleep 0.2
    xdotool click 1
    sleep 0.3
}

title_shows_figures() { [[ $(viewer_title) =~ $title_pattern ]]; }

# The viewer's own display: the one in DISPLAY unless the host captures it (--x11-video) or it
# cannot be opened.
open_viewer_display() {
    if [ "$x11_video" = 0 ] && [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
        return
    fi
    local display=:$((500 + id % 300))
    Xvfb "$display" -screen 0 1600x1000x24 -nolisten tcp -noreset >"$work/viewer-xvfb.log" 2>&1 &
    pids+=($!)
    export DISPLAY=$display
    wait_for 10 "the viewer's Xvfb display $display" xdpyinfo
}

start_windows_viewer() {
    open_viewer_display
    export WINEPREFIX=${wine_prefix:-$work/wineprefix}
    export WINEDEBUG=-all
    export WINEDLLOVERRIDES="mscoree,mshtml="
    mkdir -p "$(dirname "$WINEPREFIX")"
    WINEPREFIX=$(cd "$(dirname "$WINEPREFIX")" && pwd)/$(basename "$WINEPREFIX")
    wine_started=1
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        timeout 180 wineboot -i >/dev/null 2>&1 || true
        timeout 60 wineserver -w 2>/dev/null || true
    fi
    mkdir -p "$work/viewer"
    local appdata_win exe_win ca_win
    appdata_win=$(winepath -w "$work/viewer")
    exe_win=$(winepath -w "$viewer_exe")
    ca_win=$(winepath -w "$work/cert.pem")
    # cmd is handed one line, and Wine escapes quotes inside it.
    [[ $appdata_win$exe_win != *" "* ]] || fail "paths with spaces are not supported: $work $viewer_exe"
    (
        set +e
        KESTRUM_RELAY=$inside:7070 KESTRUM_RELAY_UDP=$inside:7071 KESTRUM_TLS_CA=$ca_win \
            KESTRUM_TLS_NAME=relay.kestrum.test \
            timeout $((total + 120)) wine cmd /c "set APPDATA=$appdata_win&& $exe_win" \
            >"$work/viewer.log" 2>&1
        echo $? >"$work/viewer.status"
    ) &
    pids+=($!)
    wait_for 60 "the viewer's window" find_viewer_window
    click_viewer_at 100 100
    xdotool type --delay 40 "$(head -1 "$work/host.out")"
    click_viewer_at 100 160
    xdotool type --delay 40 "$password"
    sleep 0.3
    viewer_started_ms=$(date +%s%3N)
    click_viewer_at 60 215
    wait_for 40 "the session's figures in the viewer's title" title_shows_figures

    # Every 0.2 s: "P ms" while the title shows pictures; every second: "S ms fps kbps rtt".
    (
        local polls=$((total * 5)) poll title now
        for poll in $(seq "$polls"); do
            sleep 0.2
            title=$(viewer_title) || break
            [[ $title =~ $title_pattern ]] || continue
            now=$(date +%s%3N)
            [ "${BASH_REMATCH[1]}" = 0 ] || echo "P $now" >>"$work/titles.txt"
            if [ $((poll % 5)) = 0 ]; then
                echo "S $now ${BASH_REMATCH[1]} ${BASH_REMATCH[2]} ${BASH_REMATCH[3]}" \
                    >>"$work/titles.txt"
                if [ $keep_work = 1 ] && { [ $poll = 5 ] || [ $poll = $((polls / 2 / 5 * 5)) ] ||
                    [ $poll = "$polls" ]; }; then
                    import -window "$viewer_window" "$work/shot-$((poll / 5)).png" 2>/dev/null ||
                        true
                fi
            fi
        done
    ) &
    sampler=$!
    pids+=($sampler)
}

finish_windows_viewer() {
    wait_for $((total + 20)) "the end of the measured seconds" bash -c "! kill -0 $sampler"
    xdotool mousemove --window "$viewer_window" 600 300
    xdotool key alt+F4
    wait_for 30 "the viewer to end after Alt+F4" test -s "$work/viewer.status"
    [ "$(cat "$work/viewer.status")" = 0 ] ||
        fail "kestrum-viewer.exe ended with status $(cat "$work/viewer.status")"
}

# The title's seconds and picture times as kestrum-connect's --json lines, for the figures.
windows_viewer_seconds() {
    [ -f "$work/titles.txt" ] || return 0
    awk '$1 == "S" { printf "{\"fps\":%s,\"kbps\":%s,\"ms\":%s}\n", $3, $4, $5 }
         $1 == "P" { printf "{\"picture_ms\":%s}\n", $2 }' "$work/titles.txt"
}
