#!/usr/bin/env bash
# Sets up, builds and runs the main program.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
bash "$ROOT/scripts/setup.sh"
bash "$ROOT/scripts/build.sh"
exec "${BUILD_DIR:-$ROOT/build}/fftranscode" "$@"
