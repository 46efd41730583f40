#!/usr/bin/env bash
# Builds the benchmarks (optimised) and runs them. Every figure is reported as
# a ratio against a baseline measured in the same run.
#   scripts/bench.sh [BENCH...]   default: every bench_* program
#   VELMORA_BENCH_DIR             build directory (default: build-bench)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=${VELMORA_BENCH_DIR:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_TESTS=OFF >/dev/null
benches=("$@")
if [ ${#benches[@]} -eq 0 ]; then
  benches=(bench_ingest_decode bench_ingest_throughput bench_driver bench_delivery bench_halhost bench_latency bench_noise)
fi
cmake --build "$build" -j "$(nproc)" --target "${benches[@]}"
for b in "${benches[@]}"; do
  echo "== $b"
  "$build/bin/$b"
done
