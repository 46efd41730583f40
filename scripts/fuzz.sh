#!/usr/bin/env bash
# Runs fuzz targets for as long as asked.
#   scripts/fuzz.sh [SECONDS] [TARGET...]    default: 60 seconds, every target
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
seconds=${1:-60}; shift || true
build=build-fuzz
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DVELMORA_BUILD_FUZZ=ON -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target velmora_fuzz_targets
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  mapfile -t targets < <(find "$build/bin" -maxdepth 1 -name 'fuzz_*' -type f -executable -printf '%f\n' | sort)
fi
for t in "${targets[@]}"; do
  corpus=fuzz/corpus/$t
  work=$build/corpus/$t
  mkdir -p "$work"
  echo "== $t for ${seconds}s"
  if [ -d "$corpus" ]; then
    "$build/bin/$t" -max_total_time="$seconds" "$work" "$corpus"
  else
    "$build/bin/$t" -max_total_time="$seconds" "$work"
  fi
done
