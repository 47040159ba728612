#!/usr/bin/env bash
# Fails when any built program or test links a media library, SDL2,
# SoundTouch or libmfx: they must be opened at run time only.
set -euo pipefail
BUILD_DIR="$1"
status=0
count=0
while IFS= read -r -d '' f; do
  if ! head -c 4 "$f" | grep -q $'\x7fELF'; then continue; fi
  needed=$(readelf -d "$f" 2>/dev/null | grep NEEDED || true)
  [ -z "$needed" ] && continue
  count=$((count + 1))
  if echo "$needed" | grep -E -i 'libav|libsw|libpostproc|SDL2|SoundTouch|libmfx'; then
    echo "FAIL: $f links a media library"
    status=1
  fi
done < <(find "$BUILD_DIR" -maxdepth 2 -type f -perm -u+x -not -path '*/fakelibs/*' -not -path '*/CMakeFiles/*' -print0)
if [ "$count" -eq 0 ]; then
  echo "FAIL: no binaries found in $BUILD_DIR"
  exit 1
fi
echo "checked $count binaries"
exit $status
