#!/usr/bin/env bash
# Checks the release packages that `./kestrum package` wrote, the way a user meets them:
#   the zip: its contents, the exe's manifest, version information and icon (read back with the
#     mingw binutils), and the exe run under Wine from the freshly unpacked folder (the form is
#     shown, --version answers);
#   the .deb: lintian without errors, its contents, and an install with dpkg -i into a
#     throw-away copy of this machine's root (an overlay in a mount namespace of its own, so
#     nothing of this machine changes): kestrum-relay --version from /usr/bin, the relay's
#     system user, systemd-analyze verify of both units, and a purge.
#
# usage: check-packages.sh PACKAGES_DIR VERSION WORK_DIR
# Prints one "ok - ..." or "not ok - ..." line per check and exits 1 when one failed. The Wine
# check needs an X display in DISPLAY; it uses WINEPREFIX when set, else a prefix of its own.
# Every wait is bounded; everything started here is stopped on exit.
set -uo pipefail

if [ $# -ne 3 ]; then
    echo "usage: $0 PACKAGES_DIR VERSION WORK_DIR" >&2
    exit 2
fi
packages=$(cd "$1" && pwd)
version=$2
work=$3
zip="$packages/kestrum-viewer-$version-windows-x64.zip"
deb="$packages/kestrum_${version}_amd64.deb"

rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)

failures=0
ok() { echo "ok - $*"; }
not_ok() {
    echo "not ok - $*"
    failures=$((failures + 1))
}
check() {  # description, command...
    local description=$1
    shift
    if "$@" >"$work/last.log" 2>&1; then
        ok "$description"
    else
        not_ok "$description"
        sed 's/^/    /' "$work/last.log" | tail -n 40
    fi
}

# --- the Windows zip -------------------------------------------------------------------------

top="kestrum-viewer-$version-windows-x64"
unpacked="$work/zip"
exe="$unpacked/$top/kestrum-viewer.exe"

zip_contents() {
    mkdir -p "$unpacked"
    (cd "$unpacked" && cmake -E tar xf "$zip") || return 1
    local file
    for file in kestrum-viewer.exe README.txt licenses/libsodium.txt licenses/openssl.txt \
        licenses/Apache-2.0.txt licenses/mingw-w64-runtime.txt licenses/gcc-runtime.txt \
        licenses/GPL-3.txt licenses/asio.txt; do
        [ -s "$unpacked/$top/$file" ] || { echo "missing or empty: $top/$file"; return 1; }
    done
    local word
    for word in KESTRUM_RELAY KESTRUM_RELAY_UDP KESTRUM_TLS_CA KESTRUM_TLS_NAME APPDATA \
        viewer.key host-pins.txt "$version"; do
        grep -q -- "$word" "$unpacked/$top/README.txt" || { echo "README.txt lacks $word"; return 1; }
    done
    # Only system libraries are loaded from outside the folder: the runtime is linked in.
    local dlls
    dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z')
    echo "$dlls"
    ! grep -qE '^(libstdc|libgcc|libwinpthread|libsodium|libssl|libcrypto)' <<<"$dlls"
}

exe_resources() {
    local rc="$work/resources.rc"
    x86_64-w64-mingw32-windres -i "$exe" -O rc -o "$rc" || return 1
    local expect
    while IFS= read -r expect; do
        grep -qF -- "$expect" "$rc" || { echo "the exe's resources lack: $expect"; return 1; }
    done <<EXPECTED
Type: group icon
RT_MANIFEST
PerMonitorV2
true/pm
supportedOS Id=""{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}""
name=""Microsoft.Windows.Common-Controls"" version=""6.0.0.0""
VALUE "ProductName", "Kestrum"
VALUE "CompanyName", "Kestrum"
VALUE "FileDescription", "Kestrum remote-desktop viewer"
VALUE "ProductVersion", "$version"
VALUE "FileVersion", "$version"
VALUE "OriginalFilename", "kestrum-viewer.exe"
EXPECTED
    local quad
    quad=$(tr '.' ',' <<<"$version" | sed 's/,/, /g')
    grep -q "FILEVERSION $quad, 0" "$rc" || { echo "no FILEVERSION $quad, 0"; return 1; }
}

wine_pids=()
stop_wine() {
    local pid
    for pid in "${wine_pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    wine_pids=()
    if [ -n "${WINEPREFIX:-}" ]; then
        wineserver -k 2>/dev/null || true
    fi
}
trap stop_wine EXIT

prepare_wine() {
    export WINEDEBUG=-all
    export WINEDLLOVERRIDES="mscoree,mshtml="
    if [ -z "${WINEPREFIX:-}" ]; then
        export WINEPREFIX="$work/wineprefix"
        timeout 120 wineboot -i >/dev/null 2>&1 || true
        timeout 60 wineserver -w 2>/dev/null || true
    fi
}

exe_version() {
    local text
    text=$(cd "$unpacked/$top" && timeout 60 wine ./kestrum-viewer.exe --version 2>/dev/null | tr -d '\r')
    echo "printed: $text"
    [ "$text" = "kestrum-viewer $version" ]
}

pixel() {  # file, x, y: "R G B"
    convert "$1" -format "%[fx:int(255*p{$2,$3}.r)] %[fx:int(255*p{$2,$3}.g)] %[fx:int(255*p{$2,$3}.b)]" info:
}

near() {  # "R G B", R, G, B: each within 12
    local r g b d
    read -r r g b <<<"$1"
    for d in $((r - $2)) $((g - $3)) $((b - $4)); do
        [ "${d#-}" -le 12 ] || return 1
    done
}

set_wine_dpi() {  # dpi: the screen's DPI as Wine reports it to programs
    wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$1" /f >/dev/null 2>&1
    wineserver -w 2>/dev/null || true
}

# Starts the unpacked exe and waits until its form is painted: the amber stripe covers the
# first STRIPE rows of the client area, the dark ground starts below it.
exe_shows_form() {  # stripe height in pixels
    local stripe_rows=$1
    [ -n "${DISPLAY:-}" ] || { echo "no X display in DISPLAY"; return 1; }
    (cd "$unpacked/$top" && exec timeout 120 wine ./kestrum-viewer.exe) >"$work/viewer.out" 2>&1 &
    wine_pids+=($!)
    local window="" deadline=$((SECONDS + 60))
    while [ -z "$window" ] && [ $SECONDS -lt $deadline ]; do
        sleep 0.5
        window=$(xdotool search --onlyvisible --name '^Kestrum$' 2>/dev/null | head -n 1)
    done
    [ -n "$window" ] || { echo "no window titled Kestrum within 60 s"; cat "$work/viewer.out"; return 1; }
    local shot="$work/form-$stripe_rows.png" last below ground
    deadline=$((SECONDS + 20))
    while :; do
        import -window "$window" "$shot" 2>/dev/null
        last=$(pixel "$shot" 500 $((stripe_rows - 1)))
        below=$(pixel "$shot" 500 "$stripe_rows")
        ground=$(pixel "$shot" 600 400)
        if near "$last" 232 163 23 && near "$below" 18 17 14 && near "$ground" 18 17 14; then
            break
        fi
        [ $SECONDS -lt $deadline ] || {
            echo "the form is not painted as expected: row $((stripe_rows - 1)) $last," \
                "row $stripe_rows $below, ground $ground (screenshot $shot)"
            return 1
        }
        sleep 0.5
    done
    echo "form shown in window $window (screenshot $shot)"
    stop_wine
}

if [ -f "$zip" ]; then
    ok "zip package $(basename "$zip") exists"
    check "zip holds the viewer, README.txt and the licence texts; no runtime DLLs needed" zip_contents
    check "the exe carries its icon, manifest (per-monitor DPI v2, supportedOS, common controls 6) and version information" exe_resources
    prepare_wine
    check "the unpacked exe prints its version under Wine" exe_version
    check "the unpacked exe shows the connect form under Wine" exe_shows_form 6
    # On a 144 DPI screen the form grows by half. Windows tells the program the screen's DPI
    # because the manifest declares it DPI-aware (checked above); Wine tells every program, so
    # this checks the program's scaling rather than the manifest.
    set_wine_dpi 144
    check "on a 144 DPI screen the form is drawn at 1.5 times its size" exe_shows_form 9
    set_wine_dpi 96
else
    not_ok "zip package $zip is missing"
fi

# --- the Debian package ----------------------------------------------------------------------

deb_lintian() {
    # lintian warns when it runs as root; the tags are what counts.
    lintian --fail-on error --display-level ">=warning" "$deb" 2>&1 |
        grep -v 'running with root privileges is not recommended'
    return "${PIPESTATUS[0]}"
}

deb_contents() {
    local listing
    listing=$(dpkg-deb -c "$deb" | awk '{print $NF}' | sed 's|^\./|/|') || return 1
    local expected=(
        /usr/bin/kestrum-relay /usr/bin/kestrum-host /usr/bin/kestrum-connect
        /usr/share/man/man1/kestrum-relay.1.gz /usr/share/man/man1/kestrum-host.1.gz
        /usr/share/man/man1/kestrum-connect.1.gz
        /lib/systemd/system/kestrum-relay.service /usr/lib/systemd/user/kestrum-host.service
        /etc/default/kestrum-relay /usr/share/doc/kestrum/copyright
        /usr/share/doc/kestrum/changelog.gz /usr/share/doc/kestrum/examples/host.env.example
    )
    if grep -qx /usr/bin/kestrum-viewer <<<"$listing"; then
        expected+=(
            /usr/share/man/man1/kestrum-viewer.1.gz /usr/share/applications/kestrum-viewer.desktop
            /usr/share/icons/hicolor/48x48/apps/kestrum-viewer.png
            /usr/share/icons/hicolor/256x256/apps/kestrum-viewer.png
        )
    else
        echo "note: no Linux viewer in this package (its target was not built)"
    fi
    local path
    for path in "${expected[@]}"; do
        grep -qx -- "$path" <<<"$listing" || { echo "missing: $path"; return 1; }
    done
    dpkg-deb -f "$deb" Depends
    dpkg-deb -f "$deb" Depends | grep -q 'libsodium' || { echo "Depends lacks libsodium"; return 1; }
}

# Runs the script in fd 3 as root inside a copy-on-write copy of this machine's root: the
# package is installed into an overlay whose upper layer is a tmpfs of a private mount
# namespace, so neither /usr nor the dpkg database of this machine change. Where no such
# namespace can be made (a container without the right), and only when the caller says the
# machine is a throw-away one (KESTRUM_THROWAWAY_MACHINE=1, as CI does), the script runs on the
# machine itself; it ends with a purge.
in_scratch_root() {
    local scratch="$work/scratch"
    mkdir -p "$scratch"
    cp "$deb" "$work/kestrum.deb"
    if ! unshare --mount --propagation private bash -c \
        "mount -t tmpfs tmpfs '$scratch' && mkdir '$scratch/u' '$scratch/w' '$scratch/m' &&
         mount -t overlay overlay -o 'lowerdir=/,upperdir=$scratch/u,workdir=$scratch/w' '$scratch/m'" \
        2>"$work/overlay.log"; then
        if [ "${KESTRUM_THROWAWAY_MACHINE:-}" = 1 ]; then
            echo "no overlay root here ($(cat "$work/overlay.log")): installing on this throw-away machine"
            cp "$work/kestrum.deb" /tmp/kestrum.deb
            env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
                bash -euo pipefail -c "$(cat /dev/fd/3)"
            return
        fi
        echo "cannot make an overlay of / in a mount namespace: $(cat "$work/overlay.log")"
        return 1
    fi
    unshare --mount --propagation private bash -s "$scratch" "$work/kestrum.deb" <<'OUTER'
set -euo pipefail
scratch=$1
deb=$2
script=$(cat /dev/fd/3)
mount -t tmpfs -o size=512m tmpfs "$scratch"
mkdir "$scratch/upper" "$scratch/work" "$scratch/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$scratch/upper,workdir=$scratch/work" "$scratch/root"
root=$scratch/root
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount --rbind /sys "$root/sys"
mount -t tmpfs tmpfs "$root/run"
mount -t tmpfs tmpfs "$root/tmp"
cp "$deb" "$root/tmp/kestrum.deb"
chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    /bin/bash -euo pipefail -c "$script"
OUTER
}

deb_install() {
    local version_text=$version
    in_scratch_root 3<<INNER
dpkg -i /tmp/kestrum.deb
echo "== kestrum-relay --version"
text=\$(/usr/bin/kestrum-relay --version)
echo "\$text"
[ "\$text" = "kestrum-relay $version_text" ]
for program in kestrum-host kestrum-connect kestrum-viewer; do
    [ \$program != kestrum-viewer ] || [ -x /usr/bin/kestrum-viewer ] || continue
    echo "== \$program --version"
    text=\$(/usr/bin/\$program --version)
    echo "\$text"
    [ "\$text" = "\$program $version_text" ]
done
echo "== the relay's system user"
entry=\$(getent passwd kestrum-relay)
echo "\$entry"
IFS=: read -r name _ uid _ _ home shell <<<"\$entry"
[ "\$uid" -lt 1000 ] && [ "\$home" = /var/lib/kestrum-relay ] && [ "\$shell" = /usr/sbin/nologin ]
# verify only warns about unknown or misspelt settings: any output at all fails.
echo "== systemd-analyze verify kestrum-relay.service"
said=\$(systemd-analyze verify /lib/systemd/system/kestrum-relay.service 2>&1)
if [ ! -e /usr/share/man/man1/kestrum-relay.1.gz ]; then
    # dpkg was told not to install man pages here (a slim image): Documentation= cannot resolve.
    said=\$(grep -v "Command 'man kestrum-relay(1)' failed" <<<"\$said" || true)
fi
echo "\$said"
[ -z "\$said" ]
echo "== systemd-analyze security kestrum-relay.service (exposure at most 2.0)"
systemd-analyze security --offline=yes --threshold=20 /lib/systemd/system/kestrum-relay.service | tail -n 1
echo "== systemd-analyze --user verify kestrum-host.service"
mkdir -p /root/.config/kestrum
printf 'KESTRUM_HOST_PASSWORD=checking-units\n' >/root/.config/kestrum/host.env
install -d -m 0700 /run/user/0
said=\$(XDG_RUNTIME_DIR=/run/user/0 systemd-analyze --user verify /usr/lib/systemd/user/kestrum-host.service 2>&1)
if [ ! -e /usr/share/man/man1/kestrum-host.1.gz ]; then
    said=\$(grep -v "Command 'man kestrum-host(1)' failed" <<<"\$said" || true)
fi
echo "\$said"
[ -z "\$said" ]
echo "== the relay as its service runs it: its own user, its state folder"
install -d -o kestrum-relay -g kestrum-relay -m 0700 /var/lib/kestrum-relay
timeout 30 setpriv --reuid kestrum-relay --regid kestrum-relay --init-groups \
    /usr/bin/kestrum-relay --data /var/lib/kestrum-relay --listen 127.0.0.1:0 --udp 127.0.0.1:0 \
    >/tmp/relay.out 2>&1 &
relay=\$!
for _ in \$(seq 100); do
    grep -q '^kestrum-relay ready' /tmp/relay.out && break
    kill -0 \$relay 2>/dev/null || break
    sleep 0.1
done
kill \$relay 2>/dev/null || true
wait \$relay || true
cat /tmp/relay.out
grep -q '^kestrum-relay ready' /tmp/relay.out
echo "== purge"
dpkg --purge kestrum
[ ! -e /usr/bin/kestrum-relay ] && [ ! -e /var/lib/kestrum-relay ] && [ ! -e /etc/default/kestrum-relay ]
INNER
}

if [ -f "$deb" ]; then
    ok "Debian package $(basename "$deb") exists"
    check "lintian finds no errors in the .deb" deb_lintian
    check "the .deb holds the programs, man pages, units, defaults and documentation" deb_contents
    if [ "$(id -u)" -ne 0 ]; then
        not_ok "installing the .deb needs root (for the scratch root's mount namespace)"
    else
        check "the .deb installs with dpkg -i into a scratch root; --version, user, units, purge" deb_install
    fi
else
    not_ok "Debian package $deb is missing"
fi

[ "$failures" -eq 0 ]
