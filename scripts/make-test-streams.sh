#!/bin/sh
# Writes the short H.264 Annex B streams the codec tests and benchmarks read:
#   bars-320x240-baseline.h264   SMPTE colour bars, constrained baseline, 30 frames
#   size-change.h264             15 frames at 320x240, then 15 frames at 640x360
#   crop-change.h264             15 frames at 320x240, then 15 frames at 320x234 (the same
#                                coded size, another crop)
#   bars-320x240-cqm.h264        high profile with scaling matrices (x264 sends them in the
#                                PPS, so its SPS still gives the size), 10 frames
#   moving-1920x1080-high.h264   moving test pattern, high profile, 60 frames (1080 of 1088
#                                coded lines: the SPS carries a crop)
# Usage: make-test-streams.sh OUTDIR. Streams already present are kept.
set -eu

if [ $# -ne 1 ]; then
    echo "usage: $0 OUTDIR" >&2
    exit 2
fi
out=$1
mkdir -p "$out"

encode() {
    name=$1
    shift
    if [ -s "$out/$name" ]; then
        return
    fi
    ffmpeg -hide_banner -loglevel error -nostdin -y "$@" -an -f h264 "$out/$name.tmp"
    mv "$out/$name.tmp" "$out/$name"
}

baseline="-c:v libx264 -profile:v baseline -pix_fmt yuv420p -preset veryfast -tune zerolatency -g 30"

# shellcheck disable=SC2086
encode bars-320x240-baseline.h264 -f lavfi -i smptebars=size=320x240:rate=30 -frames:v 30 $baseline

if [ ! -s "$out/size-change.h264" ]; then
    # shellcheck disable=SC2086
    ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i smptebars=size=320x240:rate=30 \
        -frames:v 15 $baseline -f h264 "$out/size-change-a.tmp"
    # shellcheck disable=SC2086
    ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc2=size=640x360:rate=30 \
        -frames:v 15 $baseline -f h264 "$out/size-change-b.tmp"
    cat "$out/size-change-a.tmp" "$out/size-change-b.tmp" >"$out/size-change.h264"
    rm -f "$out/size-change-a.tmp" "$out/size-change-b.tmp"
fi

if [ ! -s "$out/crop-change.h264" ]; then
    # shellcheck disable=SC2086
    ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i smptebars=size=320x240:rate=30 \
        -frames:v 15 $baseline -f h264 "$out/crop-change-a.tmp"
    # shellcheck disable=SC2086
    ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc2=size=320x234:rate=30 \
        -frames:v 15 $baseline -f h264 "$out/crop-change-b.tmp"
    cat "$out/crop-change-a.tmp" "$out/crop-change-b.tmp" >"$out/crop-change.h264"
    rm -f "$out/crop-change-a.tmp" "$out/crop-change-b.tmp"
fi

high="-c:v libx264 -profile:v high -pix_fmt yuv420p -preset veryfast -tune zerolatency"

# shellcheck disable=SC2086
encode bars-320x240-cqm.h264 -f lavfi -i smptebars=size=320x240:rate=30 -frames:v 10 $high \
    -x264-params cqm=jvt

# shellcheck disable=SC2086
encode moving-1920x1080-high.h264 -f lavfi -i testsrc2=size=1920x1080:rate=30 -frames:v 60 \
    $high -g 60
