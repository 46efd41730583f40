#!/usr/bin/env bash
# Builds the test suite with a sanitizer and runs it.
#   scripts/sanitize.sh address   ASan + UBSan
#   scripts/sanitize.sh thread    TSan
#   scripts/sanitize.sh           both, one after the other
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=${VELMORA_JOBS:-$(nproc)}
kinds=("$@")
[ ${#kinds[@]} -eq 0 ] && kinds=(address thread)
status=0
for kind in "${kinds[@]}"; do
  build=build-$kind
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE="$kind" \
    -DVELMORA_BUILD_BENCH=OFF >/dev/null
  cmake --build "$build" -j "$jobs"
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
  (cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 900) || status=1
done
exit $status
