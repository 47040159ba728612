#!/usr/bin/env bash
# Sets up, builds and runs every test through ctest. Then two sanitizer
# passes, each in its own build tree:
# - AddressSanitizer (build-asan): the whole suite again, for memory errors
#   and leaks. OSTRELIX_SKIP_ASAN=1 skips it.
# - ThreadSanitizer (build-tsan): the thread, event, logger, encoder and
#   player tests (tests/platform, tests/logging, tests/encoder, tests/player,
#   the player's storm included) and the threaded tests of
#   the transcoder and the adapters (label "threaded": the engine's lifecycle
#   and run control, custom I/O, the adapters' delivery), for data races; any
#   report fails the run. OSTRELIX_SKIP_TSAN=1 skips it.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
JOBS="$(nproc)"
# The sanitizer trees build at -O1 with line tables only: they compile in
# about half the time and still name every frame of a report.
SANITIZER_FLAGS=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1"
                 "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1")
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$ROOT}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
bash "$ROOT/scripts/setup.sh"
bash "$ROOT/scripts/build.sh"
(cd "${BUILD_DIR:-$ROOT/build}" && ctest --output-on-failure -j"$JOBS" "$@")

if [ "${OSTRELIX_SKIP_ASAN:-0}" != "1" ]; then
  ASAN_DIR="${ASAN_BUILD_DIR:-$ROOT/build-asan}"
  cmake -S "$ROOT" -B "$ASAN_DIR" "${SANITIZER_FLAGS[@]}" -DOSTRELIX_ASAN=ON >/dev/null
  cmake --build "$ASAN_DIR" -j"$JOBS"
  (cd "$ASAN_DIR" && ctest --output-on-failure -j"$JOBS")
fi

if [ "${OSTRELIX_SKIP_TSAN:-0}" != "1" ]; then
  TSAN_DIR="${TSAN_BUILD_DIR:-$ROOT/build-tsan}"
  cmake -S "$ROOT" -B "$TSAN_DIR" "${SANITIZER_FLAGS[@]}" -DOSTRELIX_TSAN=ON >/dev/null
  cmake --build "$TSAN_DIR" -j"$JOBS" --target test_platform test_logging test_encoder test_threaded \
    test_player
  (cd "$TSAN_DIR" &&
    TSAN_OPTIONS="halt_on_error=1 exitcode=66 suppressions=$ROOT/tests/tsan.supp ${TSAN_OPTIONS:-}" \
      ctest --output-on-failure -j"$JOBS" -L '^(platform|logging|encoder|threaded|player)$')
fi
