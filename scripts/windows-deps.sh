#!/usr/bin/env bash
# Cross-builds libsodium and OpenSSL for 64-bit Windows from Debian's source packages into
#   build/deps/windows/{include,lib}
# Each library is rebuilt only when its source version changes.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
deps="$root/build/deps"
prefix="$deps/windows"
work="$deps/work"
apt_dir="$deps/apt"
jobs=$(nproc)
triplet=x86_64-w64-mingw32

apt_private() {
    apt-get -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$apt_dir/etc" \
            -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache="$apt_dir/cache" "$@"
}

source_version() {  # the version of a source package as the private lists know it
    apt-cache -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$apt_dir/etc" \
              -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache="$apt_dir/cache" \
              showsrc "$1" 2>/dev/null | awk '/^Version:/ {print $2; exit}'
}

prepare_apt() {
    mkdir -p "$apt_dir/etc" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
    local sources=/etc/apt/sources.list.d/debian.sources
    if [ -f "$sources" ]; then
        sed -e 's/^Types:.*/Types: deb-src/' "$sources" > "$apt_dir/etc/debian-src.sources"
    elif [ -f /etc/apt/sources.list ]; then
        sed -n -e 's/^deb /deb-src /p' /etc/apt/sources.list > "$apt_dir/etc/debian-src.list"
    fi
    if [ -z "$(ls -A "$apt_dir/lists" | grep -v partial || true)" ] || [ "${1:-}" = refresh ]; then
        apt_private update >/dev/null
    fi
}

# Downloads the upstream tarball of a source package into $work/<pkg>-<version>/.
# Only the .orig tarball is needed; a missing Debian part is not an error.
fetch_orig() {
    local pkg=$1 version=$2 dir="$work/$1-$2"
    mkdir -p "$dir"
    if ! ls "$dir"/*.orig.tar.* >/dev/null 2>&1; then
        (cd "$dir" && apt_private source --download-only "$pkg" >/dev/null 2>&1 || true)
    fi
    ls "$dir"/*.orig.tar.* 2>/dev/null | grep -v '\.asc$' | head -n 1
}

unpack() {  # unpack TARBALL into a fresh DIR and print the top folder
    local tarball=$1 dir=$2
    rm -rf "$dir" && mkdir -p "$dir"
    tar -xf "$tarball" -C "$dir"
    find "$dir" -mindepth 1 -maxdepth 1 -type d | head -n 1
}

# Applies the Debian packaging's patches (security fixes among them) to an unpacked source tree.
# A source package whose Debian part did not come through is built without them.
apply_debian_patches() {
    local pkg=$1 version=$2 src=$3 debian_tarball patch
    debian_tarball=$(ls "$work/$pkg-$version"/*.debian.tar.* 2>/dev/null | head -n 1)
    [ -n "$debian_tarball" ] || { echo "windows-deps: no Debian patches for $pkg"; return 0; }
    tar -xf "$debian_tarball" -C "$src"
    [ -f "$src/debian/patches/series" ] || return 0
    while read -r patch _; do
        case "$patch" in '' | '#'*) continue ;; esac
        echo "windows-deps: applying $patch"
        patch -d "$src" -p1 --forward --quiet < "$src/debian/patches/$patch"
    done < "$src/debian/patches/series"
}

build_sodium() {
    local version=$1 tarball src
    tarball=$(fetch_orig libsodium "$version")
    [ -n "$tarball" ] || { echo "windows-deps: could not fetch libsodium $version source" >&2; exit 1; }
    src=$(unpack "$tarball" "$work/sodium-src")
    apply_debian_patches libsodium "$version" "$src"
    (cd "$src" && ./autogen.sh -s &&
        ./configure --host=$triplet --disable-shared --enable-static --prefix="$prefix" \
            &&
        make -j"$jobs" && make install)
}

build_openssl() {
    local version=$1 tarball src
    tarball=$(fetch_orig openssl "$version")
    [ -n "$tarball" ] || { echo "windows-deps: could not fetch openssl $version source" >&2; exit 1; }
    src=$(unpack "$tarball" "$work/openssl-src")
    (cd "$src" && ./Configure mingw64 no-shared no-tests \
            --cross-compile-prefix=$triplet- --prefix="$prefix" --libdir=lib &&
        make -j"$jobs" build_libs && make install_dev)
}

# build_once NAME VERSION: runs build_NAME unless this version is already installed.
recipe=2  # bump to rebuild the cached libraries when the way they are built changes

build_once() {
    local name=$1 version=$2 stamp="$prefix/.$1-version"
    if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$version+recipe$recipe" ]; then
        return
    fi
    local log="$work/$name.log"
    echo "windows-deps: building $name $version for Windows (log: $log)"
    if ! "build_$name" "$version" >"$log" 2>&1; then
        tail -n 40 "$log" >&2
        echo "windows-deps: building $name failed" >&2
        exit 1
    fi
    echo "$version+recipe$recipe" > "$stamp"
}

installed_version() {
    local name=$1 stamp="$prefix/.$1-version"
    [ -f "$stamp" ] && cat "$stamp"
}

main() {
    mkdir -p "$prefix" "$work"
    # Fast path: both libraries built before, and no network needed.
    if [[ "$(installed_version sodium || true)" == *"+recipe$recipe" ]] &&
        [[ "$(installed_version openssl || true)" == *"+recipe$recipe" ]] && [ "${1:-}" != refresh ]; then
        return
    fi
    # A copy kept outside the work tree spares a fresh checkout on the same machine the build;
    # the version check below still rebuilds whatever is out of date.
    local cache="${KESTRUM_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/kestrum}/windows-deps-recipe$recipe"
    if [ -d "$cache" ] && [ -z "$(installed_version sodium || true)" ]; then
        echo "windows-deps: using the libraries cached in $cache"
        cp -a "$cache/." "$prefix/"
    fi
    prepare_apt "${1:-}"
    local sodium_version openssl_version
    sodium_version=$(source_version libsodium)
    openssl_version=$(source_version openssl)
    [ -n "$sodium_version" ] || { echo "windows-deps: no libsodium source package found" >&2; exit 1; }
    [ -n "$openssl_version" ] || { echo "windows-deps: no openssl source package found" >&2; exit 1; }
    build_once sodium "$sodium_version"
    build_once openssl "$openssl_version"
    if ! diff -rq "$prefix" "$cache" >/dev/null 2>&1; then
        mkdir -p "$(dirname "$cache")"
        rm -rf "$cache.partial" && cp -a "$prefix" "$cache.partial" &&
            rm -rf "$cache" && mv "$cache.partial" "$cache" ||
            echo "windows-deps: could not keep a copy in $cache (not needed)"
    fi
}

main "$@"
