#!/usr/bin/env bash
# Resident memory of `velmora --headless` (idle, and while it receives one
# stream into the virtual microphone that one recorder reads) and of
# velmora-halhost in the same two states. The baseline, measured in the same
# run and session, is pw-record: a minimal PipeWire client recording one
# source.
#
#   bash bench/memory.sh
#   VELMORA_BENCH_DIR   build directory (default: build-bench); a directory
#                       configured already keeps its configuration
#
# Everything runs in a private audio session (scripts/audio-session.sh) with
# the built plug-in in a temporary plug-in directory, a temporary config
# directory and a free port; the script stops what it started, by PID.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/install-deps.sh
build=${VELMORA_BENCH_DIR:-build-bench}
case "$build" in
  /*) ;;
  *) build="$root/$build" ;;
esac
if [ -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" >/dev/null
else
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target velmora velmora-send velmora-halhost \
  velmora-driver-installer velmora_driver_package_resources >/dev/null

work=$(mktemp -d /tmp/velmora-memory.XXXXXX)
pids=()
cleanup() {
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  bash "$root/scripts/audio-session.sh" stop "$work/session" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

eval "$(VELMORA_AUDIO_SESSION_OWNER=$$ bash scripts/audio-session.sh start "$work/session")"
mkdir -p "$work/hal" "$work/config"
export VELMORA_HAL_PLUGIN_DIR="$work/hal" VELMORA_CONFIG_DIR="$work/config"
"$build/bin/velmora-driver-installer" "$build/share/velmora/Velmora Virtual Microphone.pkg" >/dev/null

"$build/bin/velmora-halhost" </dev/null >"$work/halhost.log" 2>&1 &
halhost=$!
pids+=("$halhost")

# Waits until FILE has a line starting with PREFIX; prints the rest of it.
wait_for_line() {
  local file=$1 prefix=$2
  for _ in $(seq 1 600); do
    if line=$(grep -m1 "^$prefix" "$file" 2>/dev/null); then
      echo "${line#"$prefix"}"
      return 0
    fi
    sleep 0.1
  done
  echo "memory.sh: no \"$prefix\" line in $file:" >&2
  cat "$file" >&2
  return 1
}

# Resident set size and its peak, in KiB, from /proc.
rss() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
peak() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status"; }
mib() { awk -v k="$1" 'BEGIN {printf "%.1f MiB", k / 1024}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f×", a / b}'; }

LANGUAGE=en "$build/bin/velmora" --headless --start-receiver --port 0 </dev/null >"$work/velmora.out" 2>&1 &
velmora=$!
pids+=("$velmora")
code=$(wait_for_line "$work/velmora.out" "Pairing code: ")
port=$(wait_for_line "$work/velmora.out" "Listening on port ")
wait_for_line "$work/velmora.out" "Status: Waiting for Watch" >/dev/null
sleep 3
velmora_idle=$(rss "$velmora")
halhost_idle=$(rss "$halhost")

# One stream: velmora-send plays a tone into velmora, a recorder reads the
# Velmora source; the baseline recorder reads the session's duplex source.
"$build/bin/velmora-send" --port "$port" --token "$code" --tone 440 --seconds 30 >/dev/null 2>&1 &
pids+=("$!")
pw-record --target com.velmora.driver.device "$work/velmora.wav" >/dev/null 2>&1 &
pids+=("$!")
pw-record --target velmora-test-duplex "$work/baseline.wav" >/dev/null 2>&1 &
baseline=$!
pids+=("$baseline")
wait_for_line "$work/velmora.out" "Status: Receiving" >/dev/null
sleep 8
velmora_busy=$(rss "$velmora")
halhost_busy=$(rss "$halhost")
baseline_busy=$(rss "$baseline")
velmora_peak=$(peak "$velmora")
halhost_peak=$(peak "$halhost")

echo "| Process | State | Resident | Peak | Baseline (pw-record) | Ratio |"
echo "|---|---|---|---|---|---|"
echo "| velmora --headless | idle, listening | $(mib "$velmora_idle") | | $(mib "$baseline_busy") | $(ratio "$velmora_idle" "$baseline_busy") |"
echo "| velmora --headless | receiving one stream | $(mib "$velmora_busy") | $(mib "$velmora_peak") | $(mib "$baseline_busy") | $(ratio "$velmora_busy" "$baseline_busy") |"
echo "| velmora-halhost | idle, plug-in loaded | $(mib "$halhost_idle") | | $(mib "$baseline_busy") | $(ratio "$halhost_idle" "$baseline_busy") |"
echo "| velmora-halhost | one stream pushed and recorded | $(mib "$halhost_busy") | $(mib "$halhost_peak") | $(mib "$baseline_busy") | $(ratio "$halhost_busy" "$baseline_busy") |"
