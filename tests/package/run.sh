#!/usr/bin/env bash
# Installs the built library into a temporary prefix, builds the program of
# this folder against the installed package alone, runs it on a short clip
# and checks its copy with ffprobe.
# Usage: run.sh BUILD_DIR
set -euo pipefail
BUILD_DIR="$1"
HERE="$(cd "$(dirname "$0")" && pwd)"
WORK="$(mktemp -d "$BUILD_DIR/package-test.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT

cmake --install "$BUILD_DIR" --prefix "$WORK/prefix" >/dev/null
test -f "$WORK/prefix/lib/libostrelix.a"
test -f "$WORK/prefix/include/ostrelix/transcoder/FFmpeg.h"
test -f "$WORK/prefix/include/ostrelix/foundation/FFLoad.h"

# ccache sees paths relative to the temporary folder, so reruns hit it.
LAUNCHER=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="$WORK" CCACHE_NOHASHDIR=1
  LAUNCHER=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$HERE" -B "$WORK/build" -DCMAKE_PREFIX_PATH="$WORK/prefix" \
  -DCMAKE_BUILD_TYPE=Release "${LAUNCHER[@]}" >/dev/null
cmake --build "$WORK/build" >/dev/null

ffmpeg -v error -f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i sine=frequency=440 \
  -t 1 -c:v libx264 -preset ultrafast -c:a aac "$WORK/in.mp4"
"$WORK/build/package_user" "$WORK/in.mp4" "$WORK/out.mkv"
# The package links no media library: they are opened at run time.
if readelf -d "$WORK/build/package_user" | grep NEEDED | grep -E 'libav|libsw|SDL|SoundTouch|mfx'; then
  echo "the package linked a media library" >&2
  exit 1
fi

probe() {
  ffprobe -v error -count_packets -show_entries stream=codec_type,codec_name,nb_read_packets \
    -of csv=p=0 "$1"
}
IN="$(probe "$WORK/in.mp4")"
OUT="$(probe "$WORK/out.mkv")"
echo "input:  $IN"
echo "output: $OUT"
test -n "$OUT"
test "$IN" = "$OUT"
echo "package test passed"
