#!/usr/bin/env bash
# Installs every Debian package the project needs. Idempotent: when all are
# present it only checks and returns.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config binutils
  libavutil-dev libswscale-dev libswresample-dev libavcodec-dev
  libavformat-dev libavfilter-dev libavdevice-dev
  libsdl2-dev libsoundtouch-dev libmfx1
  qt6-base-dev
  googletest libgtest-dev
  ffmpeg ccache
  xvfb
  mesa-vulkan-drivers
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
