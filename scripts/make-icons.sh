#!/usr/bin/env bash
# Draws the Kestrum icon (the form's dark ground, its amber stripe and a K) and writes the
# Windows icon and the desktop icons into packaging/icons. The results are kept in the
# repository; run this again only when the picture changes. Needs ImageMagick.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/packaging/icons"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

convert -size 256x256 xc:none \
    -fill 'rgb(18,17,14)' -draw 'roundrectangle 8,8 247,247 36,36' \
    -fill 'rgb(232,163,23)' -draw 'rectangle 40,40 215,58' \
    -draw 'rectangle 68,84 104,216' \
    -draw 'polygon 104,150 170,84 214,84 134,164' \
    -draw 'polygon 128,148 158,124 220,216 174,216' \
    "$work/256.png"

for size in 16 24 32 48 64 128; do
    convert "$work/256.png" -resize "${size}x${size}" "$work/$size.png"
done
convert "$work/16.png" "$work/24.png" "$work/32.png" "$work/48.png" "$work/64.png" \
    "$work/128.png" "$work/256.png" "$out/kestrum-viewer.ico"
cp "$work/256.png" "$out/kestrum-viewer-256.png"
cp "$work/48.png" "$out/kestrum-viewer-48.png"
