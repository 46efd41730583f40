#!/usr/bin/env bash
# Builds everything and runs every test. Installs what it needs on Debian 12
# (as root). Ends on CTest's summary line.
#   VELMORA_BUILD_DIR   build directory (default: build)
#   VELMORA_JOBS        parallel build jobs (default: number of cores)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/install-deps.sh

build=${VELMORA_BUILD_DIR:-build}
fuzzbuild=${build}-fuzz
jobs=${VELMORA_JOBS:-$(nproc)}

# libFuzzer targets need clang; they are built separately and run briefly as
# smoke tests from the main suite.
cmake -S . -B "$fuzzbuild" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DVELMORA_BUILD_FUZZ=ON -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_BENCH=OFF >/dev/null
cmake --build "$fuzzbuild" -j "$jobs" --target velmora_fuzz_targets

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELMORA_FUZZ_BIN_DIR="$root/$fuzzbuild/bin" >/dev/null
cmake --build "$build" -j "$jobs"

cd "$build"
ctest --output-on-failure -j "$jobs" --timeout 600
