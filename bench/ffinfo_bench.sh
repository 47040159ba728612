#!/usr/bin/env bash
# Times the ffinfo tool against the ffmpeg tools on media made here once:
# the information text against ffprobe, the whole audio as PCM against
# ffmpeg's s16le output, and one picture near the end as a bitmap against
# ffmpeg's seek and single-frame output. Runs alternate between the two
# sides; the medians of wall time, CPU time and peak memory (resident set)
# are printed with their ratios (ffinfo / tool, below 1 means ffinfo is
# faster or smaller). A second file from libx264's default preset (B-frames)
# has key frames 20 s apart; its picture 10 s past a key frame measures the
# seek that decodes up to the picture.
#
#   BUILD_DIR     build tree holding ffinfo (default: build)
#   BENCH_WORK    where the media and outputs go (default: $BUILD_DIR/bench)
#   BENCH_RUNS    runs per side and mode (default: 5)
#   BENCH_SECONDS length of the media (default: 300)
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
FFINFO="$BUILD_DIR/ffinfo"
WORK="${BENCH_WORK:-$BUILD_DIR/bench}"
RUNS="${BENCH_RUNS:-5}"
SECONDS_LONG="${BENCH_SECONDS:-300}"

[ -x "$FFINFO" ] || { echo "ffinfo not built: $FFINFO" >&2; exit 1; }
mkdir -p "$WORK"
MEDIA="$WORK/bench_720p_${SECONDS_LONG}s.mp4"
if [ ! -s "$MEDIA" ]; then
  echo "making $MEDIA (once)" >&2
  ffmpeg -v error -nostdin -y \
    -f lavfi -i "testsrc2=size=1280x720:rate=25" \
    -f lavfi -i "sine=frequency=440:sample_rate=48000" \
    -t "$SECONDS_LONG" -c:v libx264 -preset veryfast -g 250 -pix_fmt yuv420p \
    -c:a aac -b:a 128k -ac 2 "$MEDIA.tmp.mp4"
  mv "$MEDIA.tmp.mp4" "$MEDIA"
fi

BFRAMES="$WORK/bench_720p_bframes_40s.mp4"
if [ ! -s "$BFRAMES" ]; then
  echo "making $BFRAMES (once)" >&2
  ffmpeg -v error -nostdin -y \
    -f lavfi -i "testsrc2=size=1280x720:rate=25" \
    -f lavfi -i "sine=frequency=440:sample_rate=48000" \
    -t 40 -c:v libx264 -g 500 -pix_fmt yuv420p \
    -c:a aac -b:a 128k -ac 2 "$BFRAMES.tmp.mp4"
  mv "$BFRAMES.tmp.mp4" "$BFRAMES"
fi

# One run: prints "wall_seconds peak_kilobytes cpu_seconds". The measuring
# process is fresh for every run, so its children's figures are this
# command's alone. CPU time (user + system) is steadier than wall time on a
# shared machine.
measure() {
  python3 - "$@" <<'PY'
import resource, subprocess, sys, time
start = time.monotonic()
result = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
elapsed = time.monotonic() - start
if result.returncode != 0:
    sys.exit("failed: " + " ".join(sys.argv[1:]))
usage = resource.getrusage(resource.RUSAGE_CHILDREN)
print(f"{elapsed:.4f} {usage.ru_maxrss} {usage.ru_utime + usage.ru_stime:.4f}")
PY
}

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# compare NAME -- OURS... -- THEIRS...
compare() {
  local Name="$1"; shift; shift
  local Ours=() Theirs=()
  while [ "$1" != "--" ]; do Ours+=("$1"); shift; done
  shift
  Theirs=("$@")
  local OT=() OM=() OC=() TT=() TM=() TC=() A B C
  for ((I = 0; I < RUNS; ++I)); do
    read -r A B C < <(measure "${Ours[@]}"); OT+=("$A"); OM+=("$B"); OC+=("$C")
    read -r A B C < <(measure "${Theirs[@]}"); TT+=("$A"); TM+=("$B"); TC+=("$C")
  done
  local OTm OMm OCm TTm TMm TCm
  OTm=$(printf '%s\n' "${OT[@]}" | median); OMm=$(printf '%s\n' "${OM[@]}" | median)
  OCm=$(printf '%s\n' "${OC[@]}" | median)
  TTm=$(printf '%s\n' "${TT[@]}" | median); TMm=$(printf '%s\n' "${TM[@]}" | median)
  TCm=$(printf '%s\n' "${TC[@]}" | median)
  awk -v n="$Name" -v ot="$OTm" -v om="$OMm" -v oc="$OCm" -v tt="$TTm" -v tm="$TMm" -v tc="$TCm" 'BEGIN {
    printf "%-8s ffinfo %7.3f s (cpu %7.3f s) %7.1f MB | tool %7.3f s (cpu %7.3f s) %7.1f MB | ratios: time %5.2f cpu %5.2f memory %5.2f\n",
           n, ot, oc, om / 1024, tt, tc, tm / 1024, ot / tt, oc / tc, om / tm }'
}

FRAME_US=$(( (SECONDS_LONG * 1000000) - 1300000 ))
FRAME_S=$(awk -v us="$FRAME_US" 'BEGIN { printf "%.6f", us / 1000000 }')
echo "media: $MEDIA, $RUNS runs per side, medians" >&2
compare info -- "$FFINFO" "$MEDIA" -- ffprobe -hide_banner "$MEDIA"
compare pcm -- "$FFINFO" "$MEDIA" -pcm "$WORK/ours.raw" \
  -- ffmpeg -v error -nostdin -i "$MEDIA" -f s16le -ar 44100 -ac 2 -y "$WORK/tool.raw"
compare picture -- "$FFINFO" "$MEDIA" -frame "$FRAME_US" -bmp "$WORK/ours.bmp" \
  -- ffmpeg -v error -nostdin -ss "$FRAME_S" -i "$MEDIA" -frames:v 1 -y "$WORK/tool.bmp"
compare bframes -- "$FFINFO" "$BFRAMES" -frame 30000000 -bmp "$WORK/ours_b.bmp" \
  -- ffmpeg -v error -nostdin -ss 30 -i "$BFRAMES" -frames:v 1 -y "$WORK/tool_b.bmp"
if cmp -s -i 54:54 "$WORK/ours_b.bmp" "$WORK/tool_b.bmp"; then
  echo "bframes: the two pictures are identical" >&2
else
  echo "bframes: the two pictures differ" >&2
  exit 1
fi
