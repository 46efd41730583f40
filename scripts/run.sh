#!/usr/bin/env bash
# Velmora's main job: build, then run the diagnostic receiver on port 8439
# with a pairing code made for this run. It prints the code, the pairing link
# for the phone and how to send it a test tone with velmora-send; every
# packet that arrives is printed as one line. Ctrl+C stops it.
#   VELMORA_BUILD_DIR   build directory (default: build)
#   Extra arguments go to velmora-receive (e.g. --wav received.wav).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=${VELMORA_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)"
echo
echo "velmora-send is $PWD/$build/bin/velmora-send; from another terminal, send a tone with the"
echo "command printed below, or a sound file with --wav FILE instead of --tone 440."
echo
exec "$build/bin/velmora-receive" --port 8439 "$@"
