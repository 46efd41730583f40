#!/usr/bin/env bash
# Renders the desktop window in its main states to PNG files: idle (light and
# dark), receiving, the default-input warning, the driver not installed, the
# pairing popover open, and the Chinese interface. It runs on the simulated
# audio system offscreen, so it needs neither a display nor an audio session.
#
#   scripts/screenshots.sh [OUTPUT_DIRECTORY]    (default: build-screenshots/shots)
#
# BUILD_DIR selects the build directory (default: build-screenshots).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-screenshots}
OUT=${1:-$BUILD_DIR/shots}

if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$BUILD_DIR" --target velmora-gui-screenshots >/dev/null
QT_QPA_PLATFORM=offscreen "$BUILD_DIR/bin/velmora-gui-screenshots" "$OUT"
