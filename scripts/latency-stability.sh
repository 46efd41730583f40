#!/usr/bin/env bash
# Measures how the virtual microphone's delay holds up over a simulated Wi-Fi
# link, with the latency controller off, with it on, and through PipeWire's
# pipe-tunnel source fed the same samples at the same moments (the
# controller-off receiver passes every packet on to it as it arrives).
#
#   scripts/latency-stability.sh [SECONDS] [TARGET_MS]
#     SECONDS     length of each scenario (default 80)
#     TARGET_MS   the controller's backlog target (default: the built-in one)
#   VELMORA_BUILD_DIR   build directory (default: build)
#   VELMORA_LATENCY_KEEP=1      keep the recordings and logs (the directory is printed),
#                       and the controller's trace of each run with it on (trace.txt)
#   VELMORA_LATENCY_SCENARIOS  run only these (space-separated names:
#                       no-jitter jitter stalls fast slow speech)
#   VELMORA_LATENCY_QUANTUM    run the private session's graph at this quantum
#                       (frames per cycle at 48 kHz, for example 256 or 2048)
#                       instead of 1024
#
# Six scenarios: no jitter; network jitter sigma 20 ms; jitter plus Wi-Fi
# stalls of 200-500 ms (1 packet in 100); the phone's clock 300 ppm fast;
# 300 ppm slow; and speech over jitter and stalls. The phone sends a 440 Hz
# tone (in the speech scenario: sentences spoken by espeak-ng, rendered here,
# over a -66 dBFS noise floor as a real microphone has) in 100 ms packets with
# a 10 ms marker burst every 0.5 s; the recordings are taken with a time stamp
# per cycle (latency_probe), and the markers found in them give the latency,
# counted from when the sample was made on the phone (so it includes the
# packet's 100 ms of fill). One table per scenario:
#   hard gaps (exact silence) per minute and ms lost per minute after the 5 s
#   warm-up (and the gaps during warm-up); concealed ms per minute after the
#   warm-up (on the tone: 1 ms blocks that are neither silent nor the tone,
#   i.e. comfort noise and the end of a fade; in speech this cannot be told
#   from the speech's own pauses, so it is not given); latency at the start
#   (first marker after 5 s), the end and its mean after the warm-up; its
#   slope in ms per minute (markers after 10 s, the median of the slopes
#   between pairs of them, so one skipped cycle is no drift); after each
#   stall the time to return within 20 ms of the latency held between
#   stalls (the median of the
#   markers not within 6 s after one; mean and worst over the stalls; "never"
#   when it does not; stalls are the holes of 150 ms or more in any of the
#   runs; markers come every 0.5 s, so this is to within 0.5 s); the largest ratio
#   used.
# The machine's load (uptime) is printed before and after.
#
# Runs in a private audio session with its own velmora-halhost; stops what it
# started (by PID) on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-80}
target_ms=${2:-}
build=${VELMORA_BUILD_DIR:-build}
case "$build" in
  /*) ;;
  *) build="$root/$build" ;;
esac
if [ ! -d "$build" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j2 --target velmora-send velmora-receive velmora-halhost velmora_driver_bundle \
  latency_probe >/dev/null

work=$(mktemp -d /tmp/velmora-latency.XXXXXX)
session_started=""
halhost_pid=""
receive_pid=""
module_id=""
cleanup() {
  trap - EXIT INT TERM
  if [ -n "$receive_pid" ]; then kill -INT "$receive_pid" 2>/dev/null || true; wait "$receive_pid" 2>/dev/null || true; fi
  if [ -n "$module_id" ]; then pactl unload-module "$module_id" 2>/dev/null || true; fi
  if [ -n "$halhost_pid" ]; then kill -TERM "$halhost_pid" 2>/dev/null || true; wait "$halhost_pid" 2>/dev/null || true; fi
  if [ -n "$session_started" ]; then bash "$root/scripts/audio-session.sh" stop "$work/session" >/dev/null || true; fi
  if [ -n "${VELMORA_LATENCY_KEEP:-}" ]; then echo "recordings kept in $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

session_env=$(VELMORA_AUDIO_SESSION_OWNER=$$ bash scripts/audio-session.sh start "$work/session")
session_started=1
eval "$session_env"
# Every run at the same quantum: left to itself the graph takes the smallest
# latency its nodes ask for, which differs between the runs (the pipe-tunnel
# source asks for less than the Velmora source), and would make the paths
# differ by the graph's cycle rather than by what they do.
quantum=${VELMORA_LATENCY_QUANTUM:-1024}
pw-metadata -n settings 0 clock.force-quantum "$quantum" >/dev/null
echo "Graph quantum: $quantum frames"

mkdir -p "$work/hal"
cp -r "$build/lib/velmora/hal/VelmoraDriver.driver" "$work/hal/"
VELMORA_HAL_PLUGIN_DIR="$work/hal" "$build/bin/velmora-halhost" </dev/null >"$work/halhost.log" 2>&1 &
halhost_pid=$!

echo "Load before: $(uptime)"

# The phone's signal: a 440 Hz tone at 0.3 with a 10 ms marker burst at 0.9
# every 0.5 s. The bursts cycle through 1, 2, 3 and 4 kHz, so a marker names
# its place in a 2 s cycle: latencies up to 2 s are told apart, at 0.5 s
# resolution.
python3 - "$work/signal.wav" "$seconds" <<'EOF'
import math, struct, sys, wave
path, seconds = sys.argv[1], float(sys.argv[2])
n = int((seconds + 1) * 16000)
frames = bytearray()
for i in range(n):
    x = 0.3 * math.sin(2 * math.pi * 440 * i / 16000)
    if i % 8000 < 160:
        x = 0.9 * math.sin(2 * math.pi * 1000 * (1 + (i // 8000) % 4) * i / 16000)
    frames += struct.pack('<h', int(round(x * 32767)))
with wave.open(path, 'wb') as w:
    w.setnchannels(1); w.setsampwidth(2); w.setframerate(16000); w.writeframes(bytes(frames))
EOF

# The speech scenario's signal: sentences from espeak-ng at 16 kHz, peaks at
# 0.45, over a -66 dBFS noise floor, with the same marker bursts.
espeak-ng -v en-us -s 160 -w "$work/speech-22k.wav" \
  "The quick brown fox jumps over the lazy dog. Please call Stella and ask her to bring these things with her from the store. Six spoons of fresh snow peas, five thick slabs of blue cheese, and maybe a snack for her brother Bob. We also need a small plastic snake and a big toy frog for the kids. She can scoop these things into three red bags, and we will go meet her Wednesday at the train station."
sox -q "$work/speech-22k.wav" -r 16000 -c 1 -b 16 "$work/speech-16k.wav"
python3 - "$work/speech-16k.wav" "$work/speech.wav" "$seconds" <<'EOF'
import array, math, random, struct, sys, wave
src, path, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
with wave.open(src, 'rb') as w:
    speech = array.array('h', w.readframes(w.getnframes()))
peak = max(abs(v) for v in speech) or 1
speech = [v / peak * 0.45 for v in speech]
n = int((seconds + 1) * 16000)
rng = random.Random(5)
floor = 10 ** (-66 / 20)
frames = bytearray()
for i in range(n):
    x = speech[i % len(speech)] + rng.gauss(0, floor)
    if i % 8000 < 160:
        x = 0.9 * math.sin(2 * math.pi * 1000 * (1 + (i // 8000) % 4) * i / 16000)
    frames += struct.pack('<h', max(-32767, min(32767, int(round(x * 32767)))))
with wave.open(path, 'wb') as w:
    w.setnchannels(1); w.setsampwidth(2); w.setframerate(16000); w.writeframes(bytes(frames))
EOF

token=0123456789ab
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
uid=com.velmora.driver.device

# Starts velmora-receive in the background and waits until it listens.
start_receive() {
  "$build/bin/velmora-receive" --port "$port" --token "$token" --sink virtual "$@" >"$work/receive.log" 2>&1 &
  receive_pid=$!
  for _ in $(seq 100); do
    grep -q "Listening on port" "$work/receive.log" 2>/dev/null && return 0
    kill -0 "$receive_pid" 2>/dev/null || break
    sleep 0.2
  done
  echo "velmora-receive did not start:" >&2
  cat "$work/receive.log" >&2
  exit 1
}
stop_receive() {
  kill -INT "$receive_pid" 2>/dev/null || true
  wait "$receive_pid" 2>/dev/null || true
  receive_pid=""
}

scenarios=(
  "no-jitter|no jitter, phone clock exact|"
  "jitter|network jitter sigma 20 ms|--jitter-ms 20"
  "stalls|jitter plus Wi-Fi stalls (1 packet in 100)|--jitter-ms 20 --stall-prob 0.01"
  "fast|phone clock 300 ppm fast|--clock-ppm 300"
  "slow|phone clock 300 ppm slow|--clock-ppm -300"
  "speech|speech, jitter plus Wi-Fi stalls (1 packet in 100)|--jitter-ms 20 --stall-prob 0.01"
)
on_args=(--latency-control)
[ -n "$target_ms" ] && on_args+=(--latency-target "$target_ms")

for entry in "${scenarios[@]}"; do
  IFS='|' read -r name title extra <<<"$entry"
  if [ -n "${VELMORA_LATENCY_SCENARIOS:-}" ] && [[ " $VELMORA_LATENCY_SCENARIOS " != *" $name "* ]]; then
    continue
  fi
  wav="$work/signal.wav"
  [ "$name" = speech ] && wav="$work/speech.wav"
  # shellcheck disable=SC2206
  send=("$build/bin/velmora-send" --port "$port" --token "$token" --wav "$wav" --seconds "$seconds"
        --seed 7 $extra)
  ppm=0
  case "$extra" in *--clock-ppm*) ppm=${extra##*--clock-ppm } ;; esac

  # Off, with the pipe-tunnel source fed by the same receiver.
  mkdir -p "$work/$name-off"
  rm -f "$work/pipe"
  mkfifo "$work/pipe"
  module_id=$(pactl load-module module-pipe-source source_name=velmora-pipe file="$work/pipe" format=s16le \
    rate=16000 channels=1)
  start_receive --no-latency-control --raw "$work/pipe"
  "$build/bin/latency_probe" "$work/$name-off" "$uid" velmora-pipe -- "${send[@]}" >/dev/null
  stop_receive
  cp "$work/receive.log" "$work/$name-off/receive.log"
  pactl unload-module "$module_id" || true
  module_id=""

  # On.
  mkdir -p "$work/$name-on"
  trace=""
  [ -n "${VELMORA_LATENCY_KEEP:-}" ] && trace="$work/$name-on/trace.txt"
  VELMORA_LATENCY_TRACE="$trace" start_receive "${on_args[@]}"
  "$build/bin/latency_probe" "$work/$name-on" "$uid" -- "${send[@]}" >/dev/null
  stop_receive
  cp "$work/receive.log" "$work/$name-on/receive.log"
  grep -o 'Largest ratio deviation: [0-9.]* %' "$work/receive.log" | grep -o '[0-9.]*' >"$work/$name-on/ratio.txt" || true

  python3 - "$work" "$name" "$title" "$ppm" <<'EOF'
import array, bisect, math, os, sys
work, name, title, ppm = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
speech = name == 'speech'
period = 0.5 / (1 + ppm * 1e-6)   # marker spacing on this machine's clock
WARM = 5.0

def load(d, i):
    with open(f"{d}/{i}.txt") as f:
        node, rate = f.readline().split()
        cyc = [tuple(map(float, l.split())) for l in f if l.strip()]
    x = array.array('f')
    with open(f"{d}/{i}.f32", 'rb') as f:
        x.frombytes(f.read())
    return float(rate), cyc, x

def timebase(cyc, rate):
    # time of frame f: the callback that delivered it, less the frames that
    # followed it in that cycle (robust to cycles the recorder missed)
    ends = [c[0] for c in cyc]
    times = [c[1] for c in cyc]
    def t(f):
        j = bisect.bisect_right(ends, f)
        if j >= len(ends):
            j = len(ends) - 1
        return times[j] - (ends[j] - f) / rate
    return t

def analyse(d, i, launch):
    rate, cyc, x = load(d, i)
    t = timebase(cyc, rate)
    n = len(x)
    onset = next((k for k in range(n) if abs(x[k]) > 0.05), None)
    if onset is None:
        return None
    k = n - 1
    while k > onset and abs(x[k]) < 0.05:
        k -= 1
    end = k
    # gaps: runs of exact silence of at least 1 ms inside the signal
    gaps = []
    run = 0
    min_run = int(rate / 1000)
    for k in range(onset, end + 1):
        if abs(x[k]) < 1e-6:
            run += 1
        else:
            if run >= min_run:
                gaps.append((t(k - run) - launch, run / rate))
            run = 0
    # concealment heard on the tone: 1 ms blocks that are neither silent nor
    # the tone (its peaks are 0.3): comfort noise, and the end of a fade
    quiet = []
    if not speech:
        for b in range(onset, end + 1 - min_run, min_run):
            peak = max(abs(v) for v in x[b:b + min_run])
            if 1e-6 <= peak < 0.1:
                quiet.append(t(b) - launch)
    # markers: the first sample above 0.6, at least 0.25 s after the previous
    # one; its frequency (zero crossings over 6 ms) says which of four it is
    lat = []
    k = onset
    span = int(0.006 * rate)
    while k <= end:
        if abs(x[k]) > 0.6:
            tm = t(k) - launch
            w = x[k:k + span]
            crossings = sum(1 for a, b in zip(w, w[1:]) if (a < 0) != (b < 0))
            code = min(3, max(0, int(round(crossings / (2 * 0.006 * 1000))) - 1))
            m0 = int(math.floor((tm + 0.1) / period + 1e-9))
            m = m0 - (m0 - code) % 4
            # latency from when the phone made the sample (its packet then
            # took 100 ms to fill)
            lat.append((tm, tm - (m * period - 0.1)))
            k += int(0.25 * rate)
        else:
            k += 1
    return dict(gaps=gaps, quiet=quiet, lat=lat, span=(t(onset) - launch, t(end) - launch))

def summary(r, stalls_at, ratio):
    if r is None:
        return ["no signal"] * 10
    t0, t1 = r['span']
    warm = [g for g in r['gaps'] if g[0] < t0 + WARM]
    late = [g for g in r['gaps'] if g[0] >= t0 + WARM]
    minutes = max((t1 - t0 - WARM) / 60, 1e-9)
    lat = [l for l in r['lat'] if l[0] >= t0 + WARM]
    start = f"{lat[0][1]*1000:.0f}" if lat else "-"
    endv = f"{lat[-1][1]*1000:.0f}" if lat else "-"
    mean = f"{sum(l[1] for l in lat) / len(lat) * 1000:.0f}" if lat else "-"
    concealed = "-" if speech else f"{sum(1 for q in r['quiet'] if q >= t0 + WARM) / minutes:.0f}"
    pts = [l for l in r['lat'] if l[0] >= t0 + 10]
    if len(pts) >= 3:
        # Theil-Sen: the median of the slopes between every two markers at
        # least 10 s apart. A drift moves them all; one cycle the machine
        # skipped near either end of the run moves a least-squares line by
        # several ms a minute, and this not at all.
        slopes = sorted((b[1] - a[1]) / (b[0] - a[0]) for i, a in enumerate(pts) for b in pts[i + 1:]
                        if b[0] - a[0] >= 10)
        slope = f"{slopes[len(slopes) // 2] * 60000:+.1f}" if slopes else "-"
    else:
        slope = "-"
    rec = "-"
    if stalls_at:
        # the latency held between stalls: the median of the markers after
        # 2 s that are not within 6 s after one (nor just before one)
        held = sorted(l[1] for l in r['lat']
                      if l[0] >= 2 and not any(s - 0.5 <= l[0] < s + 6 for s in stalls_at))
        if not held:
            held = sorted(l[1] for l in r['lat'] if l[0] >= 2)
        if held:
            target = held[len(held) // 2]
            times = []
            for s in stalls_at:
                back = next((l[0] for l in r['lat'] if l[0] > s and abs(l[1] - target) <= 0.02), None)
                if back is None:
                    times = None
                    break
                times.append(back - s)
            rec = "never" if times is None else f"{sum(times) / len(times):.1f} / {max(times):.1f} s"
    return [f"{len(late)/minutes:.1f}", f"{sum(g[1] for g in late)*1000/minutes:.0f}", str(len(warm)),
            concealed, start, endv, mean, slope, rec, ratio]

with open(f"{work}/{name}-off/launch.txt") as f:
    off_launch = float(f.read().split()[0])
with open(f"{work}/{name}-on/launch.txt") as f:
    on_launch = float(f.read().split()[0])
off = analyse(f"{work}/{name}-off", 0, off_launch)
pipe = analyse(f"{work}/{name}-off", 1, off_launch)
on = analyse(f"{work}/{name}-on", 0, on_launch)
# stalls: holes of 150 ms or more after the first 2 s in any of the runs (the
# same seed gives every run the same stalls); one stall may show in some runs
# only, where the backlog was too short to cover it
def holes(r):
    return [] if r is None else [g[0] for g in r['gaps'] if g[1] >= 0.15 and g[0] >= 2]
stall_times = []
for t in sorted(holes(off) + holes(on) + holes(pipe)):
    if not stall_times or t - stall_times[-1] > 1.0:
        stall_times.append(t)
def stalls(_):
    return stall_times
try:
    ratio = open(f"{work}/{name}-on/ratio.txt").read().split()[0] + " %"
except Exception:
    ratio = "?"
rows = [("Velmora, controller off", summary(off, stalls(off), "0 %")),
        ("Velmora, controller on", summary(on, stalls(off), ratio)),
        ("pipe-tunnel", summary(pipe, stalls(off), "-"))]
print(f"\n### {title}\n")
print("| | hard gaps/min | ms lost/min | gaps in warm-up | concealed ms/min | latency start (ms) | latency end (ms) | latency mean (ms) | slope (ms/min) | back within 20 ms after a stall (mean / worst) | largest ratio deviation |")
print("|---|---|---|---|---|---|---|---|---|---|---|")
for label, cols in rows:
    print(f"| {label} | " + " | ".join(cols) + " |")
# What the plug-in counted while each Velmora run's stream played (from its
# first packet to its last): frames it played as zeros because nothing was
# left or because a writer held the lock, the fill-ins it played, and the
# reads the graph skipped.
import re
def counters(d):
    try:
        text = open(f"{d}/receive.log").read()
    except OSError:
        return "?"
    m = re.findall(r"During the stream: zero-filled frames \(empty\) (\d+), zero-filled frames \(busy\) (\d+), "
                   r"fill-ins played: (\d+) ms, skipped cycles: (\d+)", text)
    if not m:
        return "?"
    e, b, f, k = m[-1]
    return f"{e} frames zero-filled (empty), {b} (busy), {f} ms of fill-ins, {k} skipped reads"
print(f"\nPlug-in during the stream: controller off: {counters(f'{work}/{name}-off')}; "
      f"controller on: {counters(f'{work}/{name}-on')}")
sys.stdout.flush()
EOF
done

echo
echo "Load after: $(uptime)"
