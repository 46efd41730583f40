#!/usr/bin/env bash
# Runs the fuzz targets for as long as asked, one after another.
#   scripts/fuzz.sh [SECONDS] [TARGET...]    default: 60 seconds, every target
#
# Each target starts from its seed corpus in the tree (fuzz/corpus/TARGET,
# written by velmora_fuzz_seeds with the real encoders) and what earlier runs
# kept (build-fuzz/corpus/TARGET), with its dictionary (fuzz/TARGET.dict)
# when there is one. A finding (crash, leak, timeout, out of memory) ends
# that target's run and is kept under build-fuzz/findings/TARGET/; the
# other targets still run. At the end a table gives, per target, the
# executions, libFuzzer's final coverage (cov: edges of Velmora's code
# reached, ft: features), the findings and the machine's load meanwhile.
# The exit status is 1 when anything was found.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
seconds=${1:-60}; shift || true
case $seconds in ''|*[!0-9]*) echo "fuzz.sh: SECONDS must be a whole number, not '$seconds'" >&2; exit 2 ;; esac
build=build-fuzz
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DVELMORA_BUILD_FUZZ=ON -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target velmora_fuzz_targets
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  mapfile -t targets < <(find "$build/bin" -maxdepth 1 -name 'fuzz_*' -type f -executable -printf '%f\n' | sort)
fi

mkdir -p "$build/logs"
results=()
found_any=0
for t in "${targets[@]}"; do
  if ! [[ $t =~ ^fuzz_[a-z0-9_]+$ ]] || [ ! -x "$build/bin/$t" ]; then
    echo "fuzz.sh: no such target: $t" >&2
    exit 2
  fi
  work=$build/corpus/$t
  findings=$build/findings/$t
  log=$build/logs/$t.log
  mkdir -p "$work" "$findings"
  args=(-max_total_time="$seconds" -print_final_stats=1 -timeout=30 -artifact_prefix="$findings/$(date +%Y%m%d-%H%M%S)-")
  [ -f "fuzz/$t.dict" ] && args+=(-dict="fuzz/$t.dict")
  dirs=("$work")
  [ -d "fuzz/corpus/$t" ] && dirs+=("fuzz/corpus/$t")
  before=$(find "$findings" -type f | wc -l)

  # The load average, sampled every 5 s while the target runs.
  loadlog=$build/logs/$t.load
  cut -d' ' -f1 /proc/loadavg > "$loadlog"
  ( while sleep 5; do cut -d' ' -f1 /proc/loadavg; done >> "$loadlog" ) &
  sampler=$!

  echo "== $t for ${seconds}s (log: $log)"
  status=0
  cputime=$build/logs/$t.cpu
  # User and system seconds of the target: executions per CPU second do not
  # depend on what else the machine runs.
  TIMEFORMAT='%U %S'
  { time "$build/bin/$t" "${args[@]}" "${dirs[@]}" > "$log" 2>&1; } 2> "$cputime" || status=$?
  kill "$sampler" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  grep -E '^#[0-9]+[[:space:]]+DONE|^Done [0-9]+ runs|^==[0-9]+==ERROR|^SUMMARY' "$log" || true

  new=$(( $(find "$findings" -type f | wc -l) - before ))
  if [ "$status" -ne 0 ] && [ "$new" -eq 0 ]; then
    echo "fuzz.sh: $t stopped with status $status and left no finding; see $log" >&2
    new=1
  fi
  [ "$new" -eq 0 ] || found_any=1
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n1)
  status_line=$(grep -E '^#[0-9]+[[:space:]].* cov: ' "$log" | tail -n1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<< "$status_line")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<< "$status_line")
  corp=$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<< "$status_line")
  cpu=$(awk '{ printf "%.0f", $1 + $2 }' "$cputime")
  load=$(awk '{ s += $1; if ($1 > m) m = $1; n++ } END { if (n) printf "%.1f / %.1f", s / n, m }' "$loadlog")
  per_cpu=$(awk -v r="${runs:-0}" -v c="$cpu" 'BEGIN { if (c > 0) printf "%.0f", r / c; else print "?" }')
  results+=("$(printf '%-20s %7s %12s %8s %7s %10s %5s %6s %6s %8s   %s' "$t" "$seconds" "${runs:-?}" "${rate:-?}" \
    "$cpu" "$per_cpu" "${cov:-?}" "${ft:-?}" "${corp:-?}" "$new" "$load")")
done

echo
echo "Fuzzing summary ($(nproc) cores; cpu s: the target's user and system seconds; load: 1-minute load average, mean / highest while it ran)"
printf '%-20s %7s %12s %8s %7s %10s %5s %6s %6s %8s   %s\n' target seconds executions exec/s "cpu s" "exec/cpu s" cov ft corpus findings load
for r in "${results[@]}"; do echo "$r"; done
if [ "$found_any" -ne 0 ]; then
  echo "fuzz.sh: findings kept under $build/findings/ (reproduce: $build/bin/TARGET FILE)" >&2
  exit 1
fi
