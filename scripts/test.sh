#!/usr/bin/env bash
# Builds everything and runs every test. Installs what it needs on Debian 12
# (as root). Ends on CTest's summary line, then a table of how long each stage
# took.
#   VELMORA_BUILD_DIR   build directory (default: build)
#   VELMORA_JOBS        parallel build jobs (default: number of cores)
#   VELMORA_SANITIZERS  "1" (default): also build and run the suite under
#                       ASan+UBSan and TSan first; "0" skips them
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source scripts/stages.sh

stage "install dependencies" bash scripts/install-deps.sh

build=${VELMORA_BUILD_DIR:-build}
fuzzbuild=${build}-fuzz
jobs=${VELMORA_JOBS:-$(nproc)}
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  # Paths inside the tree are hashed relative to it, so another clone of the
  # same code (a CI checkout elsewhere) finds the same cached objects.
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
  # The test suites compile with a precompiled header, and ccache caches a
  # compile that uses one only when allowed to skip two checks it cannot make
  # there (macros defined in the header, and __TIME__ and the like).
  export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:+$CCACHE_SLOPPINESS,}pch_defines,time_macros
fi

# libFuzzer targets need clang; they are built separately and run briefly as
# smoke tests from the main suite.
stage "fuzz targets: build" bash -c "cmake -S . -B '$fuzzbuild' -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 ${launcher[*]} \
  -DVELMORA_BUILD_FUZZ=ON -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_BENCH=OFF >/dev/null &&
  cmake --build '$fuzzbuild' -j '$jobs' --target velmora_fuzz_targets"

# The sanitizer builds run first so that the plain suite's summary ends the
# output either way.
sanitizers=0
if [ "${VELMORA_SANITIZERS:-1}" = 1 ]; then
  VELMORA_STAGE_LOG_OWNER=$$ bash scripts/sanitize.sh address thread || sanitizers=$?
  [ "$sanitizers" -eq 0 ] || echo "test.sh: the sanitizer builds FAILED (see above); running the plain suite anyway" >&2
fi

stage "plain: build and package" bash -c "cmake -S . -B '$build' -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_INSTALL_PREFIX=/usr ${launcher[*]} -DVELMORA_FUZZ_BIN_DIR='$root/$fuzzbuild/bin' >/dev/null &&
  cmake --build '$build' -j '$jobs' && cd '$build' && cpack >/dev/null"

status=0
stage "plain: tests" bash -c "cd '$build' && ctest --output-on-failure -j '$jobs' --timeout 600" || status=$?
print_stages
[ "$status" -ne 0 ] && exit "$status"
exit "$sanitizers"
