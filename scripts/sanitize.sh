#!/usr/bin/env bash
# Builds the test suite with a sanitizer and runs it.
#   scripts/sanitize.sh address   ASan + UBSan: every suite
#   scripts/sanitize.sh thread    TSan: the suites that run threads of ours
#                                 (velmora_add_test ... THREADS); Qt is not
#                                 instrumented, so the desktop form is left out
#   scripts/sanitize.sh           both, one after the other
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/stages.sh
standalone=0
[ -n "${VELMORA_STAGE_LOG_OWNER:-}" ] || { standalone=1; export VELMORA_STAGE_LOG_OWNER=$$; }
bash scripts/install-deps.sh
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
kinds=("$@")
[ ${#kinds[@]} -eq 0 ] && kinds=(address thread)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
status=0
for kind in "${kinds[@]}"; do
  build=build-$kind
  extra=()
  [ "$kind" = thread ] && extra=(-DVELMORA_DESKTOP_FORM=OFF)
  stage "$kind: build" bash -c "cmake -S . -B '$build' -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE='$kind' \
    -DVELMORA_BUILD_BENCH=OFF ${launcher[*]} ${extra[*]} >/dev/null && cmake --build '$build' -j '$jobs'" || { status=1; continue; }
  stage "$kind: tests" bash -c "cd '$build' && ctest --output-on-failure -j '$jobs' --timeout 900" || status=1
done
[ "$standalone" = 1 ] && print_stages
exit $status
