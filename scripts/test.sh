#!/usr/bin/env bash
# Sets up, builds and runs every test through ctest, then runs the decoder,
# transcoder and player tests again in an AddressSanitizer build (leak and
# memory-error checks).
# OSTRELIX_SKIP_ASAN=1 skips the sanitizer pass.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
bash "$ROOT/scripts/setup.sh"
bash "$ROOT/scripts/build.sh"
(cd "${BUILD_DIR:-$ROOT/build}" && ctest --output-on-failure -j"$(nproc)" "$@")

if [ "${OSTRELIX_SKIP_ASAN:-0}" != "1" ]; then
  ASAN_DIR="${ASAN_BUILD_DIR:-$ROOT/build-asan}"
  cmake -S "$ROOT" -B "$ASAN_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTRELIX_ASAN=ON >/dev/null
  cmake --build "$ASAN_DIR" -j"$(nproc)" --target test_decoder test_transcoder test_player ffinfo
  (cd "$ASAN_DIR" && ctest --output-on-failure -j"$(nproc)" \
    -R 'Decoder|FFInfo|FFmpeg|SDLLoaderTest|QueuesTest|FrameQueueTest|ClockTest|SyncTest|DisplayRectTest|ReadTest|DecodeTest')
fi
