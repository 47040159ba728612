#!/usr/bin/env bash
# Runs the embedding example, checks the file it wrote with ffprobe, and
# checks that README.md shows the example's code as it is.
set -euo pipefail
SOURCE_DIR=$1
BINARY_DIR=$2
OUT="$BINARY_DIR/embed_example.mp4"
LOG="$BINARY_DIR/embed_example.log"
rm -f "$OUT"
"$BINARY_DIR/embed_encoder" "$OUT" >"$LOG"
grep -q '^written [0-9]* bytes' "$LOG" || { echo "no progress event reported"; exit 1; }
STREAM=$(ffprobe -v error -count_frames -select_streams v:0 \
  -show_entries stream=codec_name,width,height,nb_read_frames -of csv=p=0 "$OUT")
[ "$STREAM" = "mpeg4,320,240,50" ] || { echo "unexpected output stream: $STREAM"; exit 1; }
diff <(sed -n '/\/\/ example begin/,/\/\/ example end/p' "$SOURCE_DIR/examples/embed_encoder.cpp" |
         sed '1d;$d' | sed 's/^  //') \
     <(sed -n '/^```cpp$/,/^```$/p' "$SOURCE_DIR/README.md" | sed '1d;$d') ||
  { echo "README.md does not show examples/embed_encoder.cpp as it is"; exit 1; }
echo "embed example ok"
