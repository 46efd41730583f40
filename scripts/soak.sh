#!/usr/bin/env bash
# Soak and fault run: the real system under load and restarts for MINUTES
# minutes, then a table of what reached the virtual microphone.
#
#   bash scripts/soak.sh MINUTES
#
# In a private audio session (scripts/audio-session.sh), with the built
# plug-in in a development plug-in directory, it runs:
#   - velmora --headless --start-receiver --make-default on a free port, so
#     the "Velmora" source is the default input;
#   - a recorder (pw-record) on the default input, i.e. the Velmora source,
#     whose stream scripts/soak-helper.py watches for sound and stalls;
#   - 8 velmora-send senders, each a loop of runs of random length (a tone, at
#     real time), half of them stopped at a random moment mid-stream, with a
#     pause between runs;
#   - one malformed or unauthorised request (bad token, bad body, oversized,
#     wrong path, huge header, garbage, cut off half-way, idle) about every
#     half second, each on its own connection with a time limit;
#   - velmora-halhost killed (SIGKILL) every SOAK_HALHOST_EVERY seconds
#     (default 120) from the first minute on and started again a second
#     later, as its user unit would; and PipeWire, its session manager and
#     Pulse server stopped and started again once, half-way.
# Nothing in velmora is told about a restart: it has to recover by itself.
# All traffic goes to 127.0.0.1.
#
# At the end it prints the table (scripts/soak-helper.py report): packets
# sent, answered and delivered, the bad requests and their answers, gaps in
# the recording, recovery after each restart, and the resident memory of
# velmora and velmora-halhost at the start and at the end. The logs stay in
# <build>/soak/ until the next run.
#
# Ctrl+C (or SIGTERM) ends the run early, still with a table; everything the
# script started is stopped by PID.
#   VELMORA_BUILD_DIR     build directory (default: build)
#   SOAK_HALHOST_EVERY    seconds between host restarts (default 120)
set -euo pipefail

usage() {
  echo "usage: $0 MINUTES   (a whole number of minutes, at least 2)" >&2
  exit 2
}
[ $# -eq 1 ] || usage
case "$1" in
  '' | *[!0-9]*) usage ;;
esac
minutes=$((10#$1))
[ "$minutes" -ge 2 ] || usage
halhost_every=${SOAK_HALHOST_EVERY:-120}
case "$halhost_every" in
  '' | *[!0-9]* | 0) echo "soak: SOAK_HALHOST_EVERY must be a positive number of seconds" >&2; exit 2 ;;
esac

cd "$(dirname "$0")/.."
root=$PWD
bash scripts/install-deps.sh
build=${VELMORA_BUILD_DIR:-build}
case "$build" in
  /*) ;;
  *) build="$root/$build" ;;
esac
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target velmora velmora-send velmora-halhost \
  velmora-driver-installer velmora_driver_package_resources >/dev/null
bin="$build/bin"
helper="$root/scripts/soak-helper.py"

work="$build/soak"
session="$work/session"
# A session left behind by a run that was killed: stop what it recorded.
[ -d "$session" ] && bash scripts/audio-session.sh stop "$session" >/dev/null 2>&1 || true
rm -rf "$work"
mkdir -p "$work/senders" "$work/pids" "$work/hal" "$work/config" "$work/requests"

events="$work/events.log"
# One line "<epoch seconds> <event>" in the run's own log.
note() { echo "$EPOCHREALTIME $*" >>"$events"; }

# --- Stopping everything ---------------------------------------------------------

halhost_pid=""
velmora_pid=""
recorder_loop=""
bad_loop=""
slot_loops=()

# Signals PID when it still runs the program named COMM (a PID that ended
# and was reused by something else is left alone).
signal_ours() {
  local sig=$1 pid=$2 comm=$3
  [ -n "$pid" ] || return 0
  [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$comm" ] || return 0
  kill "-$sig" "$pid" 2>/dev/null || true
}

# Waits up to SECONDS for the PIDs to end; true when they all did.
wait_gone() {
  local limit=$1 pid alive
  shift
  local deadline=$((SECONDS + limit))
  while :; do
    alive=0
    for pid in "$@"; do
      if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && ! grep -q '^State:.*Z' "/proc/$pid/status" 2>/dev/null; then
        alive=1
      fi
    done
    [ "$alive" -eq 0 ] && return 0
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}

# The program a slot's PID file names (timeout, or velmora-send itself).
slot_child() { cat "$work/pids/slot$1" 2>/dev/null || true; }

cleaned=0
cleanup() {
  [ "$cleaned" -eq 0 ] || return 0
  cleaned=1
  trap - INT TERM
  touch "$work/stopping"
  # Senders first: a stopped velmora-send still prints its summary.
  local i pid comm
  for i in "${!slot_loops[@]}"; do
    pid=$(slot_child "$i")
    for comm in timeout velmora-send; do signal_ours TERM "$pid" "$comm"; done
  done
  wait_gone 15 "${slot_loops[@]}" "$bad_loop" || true
  for i in "${!slot_loops[@]}"; do
    pid=$(slot_child "$i")
    for comm in timeout velmora-send; do signal_ours KILL "$pid" "$comm"; done
    signal_ours KILL "${slot_loops[$i]}" bash
  done
  # timeout passes TERM on to the request's shell.
  pid=$(cat "$work/pids/request" 2>/dev/null || true)
  signal_ours TERM "$pid" timeout
  signal_ours KILL "$bad_loop" bash
  if [ -n "$velmora_pid" ]; then
    signal_ours TERM "$velmora_pid" velmora
    wait_gone 15 "$velmora_pid" || signal_ours KILL "$velmora_pid" velmora
  fi
  # The recorder: its watcher prints the recording's totals at end of input.
  signal_ours TERM "$recorder_loop" bash
  pid=$(cat "$work/pids/recorder" 2>/dev/null || true)
  signal_ours TERM "$pid" pw-record
  wait_gone 5 "$pid" || signal_ours KILL "$pid" pw-record
  if [ -n "$halhost_pid" ]; then
    signal_ours TERM "$halhost_pid" velmora-halhost
    wait_gone 5 "$halhost_pid" || signal_ours KILL "$halhost_pid" velmora-halhost
  fi
  # The recording's watcher reports its totals once its input ends.
  local deadline=$((SECONDS + 5))
  while [ "$(grep -c ' open$' "$work/recording.log" 2>/dev/null)" != "$(grep -c ' end ' "$work/recording.log" 2>/dev/null)" ] &&
        [ "$SECONDS" -lt "$deadline" ]; do
    sleep 0.2
  done
  bash "$root/scripts/audio-session.sh" stop "$session" >/dev/null 2>&1 || true
  rm -f "$work/token"
}
interrupted() {
  echo "soak: interrupted; stopping and reporting what ran" >&2
  note finish
  record_memory end
  cleanup
  python3 "$helper" report "$work" || true
  exit 130
}
trap cleanup EXIT
trap interrupted INT TERM

# --- The audio session and the plug-in host --------------------------------------

eval "$(VELMORA_AUDIO_SESSION_OWNER=$$ bash scripts/audio-session.sh start "$session")"
export VELMORA_HAL_PLUGIN_DIR="$work/hal" VELMORA_CONFIG_DIR="$work/config" LANGUAGE=en
"$bin/velmora-driver-installer" "$build/share/velmora/Velmora Virtual Microphone.pkg" >/dev/null
socket="$XDG_RUNTIME_DIR/velmora/halhost.sock"

device_published() {
  timeout 5 pw-cli ls Node 2>/dev/null | grep -q 'node.name = "com.velmora.driver.device"'
}

start_halhost() {
  "$bin/velmora-halhost" </dev/null >>"$work/halhost.log" 2>&1 &
  halhost_pid=$!
  # Its SIGKILL is planned: no job report from the shell.
  disown "$halhost_pid"
  note up halhost "$halhost_pid"
}

# Notes when the restarted part answers again (the host's device is
# published, or PipeWire answers), within 60 s.
note_answering() {
  local what=$1 deadline=$((SECONDS + 60))
  while [ "$SECONDS" -lt "$deadline" ]; do
    case "$what" in
      halhost) device_published && { note answering halhost; return 0; } ;;
      pipewire) timeout 5 pw-cli info 0 >/dev/null 2>&1 && { note answering pipewire; return 0; } ;;
    esac
    sleep 0.1
  done
}

start_halhost
deadline=$((SECONDS + 30))
until device_published; do
  [ "$SECONDS" -lt "$deadline" ] || { echo "soak: velmora-halhost did not publish the device:" >&2; cat "$work/halhost.log" >&2; exit 1; }
  sleep 0.2
done

# PipeWire, WirePlumber and the Pulse server stop and start again as a
# restarted user service would; the session's PID list is brought up to date
# so that audio-session.sh still stops exactly what runs.
restart_pipewire() {
  local list="$session/pids" pid name keep=() old=()
  while read -r pid name; do
    case "$name" in
      pipewire | wireplumber | pipewire-pulse) old+=("$pid $name") ;;
      *) keep+=("$pid $name") ;;
    esac
  done <"$list"
  note down pipewire
  local entry pids=()
  for entry in "${old[@]}"; do
    read -r pid name <<<"$entry"
    signal_ours TERM "$pid" "$name"
    pids+=("$pid")
  done
  if ! wait_gone 5 "${pids[@]}"; then
    for entry in "${old[@]}"; do
      read -r pid name <<<"$entry"
      signal_ours KILL "$pid" "$name"
    done
  fi
  printf '%s\n' "${keep[@]}" >"$list"
  sleep 1
  local name
  for name in pipewire wireplumber pipewire-pulse; do
    env XDG_STATE_HOME="$session/state" "$name" </dev/null >>"$session/logs/$name.log" 2>&1 &
    echo "$! $name" >>"$list"
    if [ "$name" = pipewire ]; then
      local wait_until=$((SECONDS + 20))
      while [ ! -S "$XDG_RUNTIME_DIR/pipewire-0" ] && [ "$SECONDS" -lt "$wait_until" ]; do sleep 0.1; done
    fi
  done
  note up pipewire
}

# --- velmora --------------------------------------------------------------------

# Each line of velmora's output with the time it was printed.
stamp_lines() {
  local line
  while IFS= read -r line; do echo "$EPOCHREALTIME $line"; done
}
"$bin/velmora" --headless --start-receiver --make-default --port 0 </dev/null \
  > >(stamp_lines >"$work/velmora.log") 2>"$work/velmora.err" &
velmora_pid=$!

# Waits for a line of velmora's output starting with PREFIX; prints the rest.
velmora_line() {
  local prefix=$1 line deadline=$((SECONDS + 60))
  while [ "$SECONDS" -lt "$deadline" ]; do
    if line=$(grep -m1 "^[0-9.]* $prefix" "$work/velmora.log" 2>/dev/null); then
      line=${line#* }
      echo "${line#"$prefix"}"
      return 0
    fi
    kill -0 "$velmora_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "soak: velmora printed no \"$prefix\" line:" >&2
  cat "$work/velmora.log" "$work/velmora.err" >&2
  return 1
}
code=$(velmora_line "Pairing code: ")
port=$(velmora_line "Listening on port ")
velmora_line "Status: Waiting for Watch" >/dev/null
(umask 077 && echo "$code" >"$work/token")

# --- The recorder ---------------------------------------------------------------

# pw-record on the default input, which is now the Velmora source. A
# recorder that names the source itself would be left on the fallback input
# by the session manager once the source goes away with its host. PipeWire's
# restart ends pw-record; it is started again, as a user would.
recorder() {
  while [ ! -e "$work/stopping" ]; do
    pw-record --rate 16000 --channels 1 --format s16 --latency 20ms - 2>>"$work/recorder.err" \
      > >(python3 "$helper" listen >>"$work/recording.log") &
    echo $! >"$work/pids/recorder"
    wait $! || true
    sleep 0.5
  done
}
recorder &
recorder_loop=$!

# --- The senders ----------------------------------------------------------------

sender_slot() {
  local slot=$1 run=0 length stop_after out status stopped
  local tone=$((300 + 60 * slot))
  while [ ! -e "$work/stopping" ]; do
    run=$((run + 1))
    length=$((3 + RANDOM % 28))
    out="$work/senders/slot$slot-run$(printf %04d "$run").out"
    echo "# start $EPOCHREALTIME" >"$out"
    # Half the runs are cut off at a random moment (the phone walks away or
    # the user stops it); the others end with their audio.
    stop_after=0
    ((RANDOM % 2)) && stop_after=$((1 + RANDOM % length))
    if [ "$stop_after" -gt 0 ]; then
      timeout -s TERM "$stop_after" "$bin/velmora-send" --port "$port" --token-file "$work/token" \
        --tone "$tone" --seconds "$length" >>"$out" 2>>"$work/senders/slot$slot.err" &
    else
      "$bin/velmora-send" --port "$port" --token-file "$work/token" \
        --tone "$tone" --seconds "$length" >>"$out" 2>>"$work/senders/slot$slot.err" &
    fi
    echo $! >"$work/pids/slot$slot"
    status=0
    wait $! || status=$?
    stopped=no
    [ "$status" -eq 124 ] && stopped=yes
    { echo "# end $EPOCHREALTIME"; echo "# stopped $stopped"; echo "# status $status"; } >>"$out"
    sleep "0.$((RANDOM % 10))"
  done
}

# --- Malformed and unauthorised requests ----------------------------------------

# Bodies and heads for the bad requests, written once.
make_requests() {
  local r="$work/requests" wrong
  # A valid body: "VL01", 160 samples, silence.
  { printf 'VL01\xa0\x00\x00\x00'; head -c 320 /dev/zero; } >"$r/body"
  { printf 'XX01\xa0\x00\x00\x00'; head -c 320 /dev/zero; } >"$r/bad-magic"
  { printf 'VL01\x00\x00\x00\x00'; } >"$r/zero-count"
  { printf 'VL01\xe8\x03\x00\x00'; head -c 320 /dev/zero; } >"$r/count-mismatch"
  { printf 'VL01\x41\x1f\x00\x00'; head -c 16002 /dev/zero; } >"$r/too-many-samples"
  wrong=$(echo "$code" | tr '0-9a-f' '1-9a0-f' | tr 'g-z' 'a')
  echo "$wrong" >"$r/wrong-token"
}

# Writes one request for CASE to the receiver and prints what came back: the
# answer's status; "closed at once" when the connection closed before the
# request was written (all connections busy), "closed" when it closed without
# an answer, "no answer in 5 s", or "sent" for the cases that wait for none.
# Runs under timeout.
one_request() {
  local case=$1 r="$work/requests" body=body auth="Authorization: Bearer $code" head extra="" answer
  # A write to a closed connection is a result here, not the end of the shell.
  trap '' PIPE
  exec 3<>"/dev/tcp/127.0.0.1/$port" || { echo "refused"; return 0; }
  case "$case" in
    wrong-token) auth="Authorization: Bearer $(cat "$r/wrong-token")" ;;
    no-token) auth="" ;;
    bad-magic | zero-count | count-mismatch | too-many-samples) body=$case ;;
  esac
  local length
  length=$(stat -c %s "$r/$body")
  local path=/audio method=POST
  case "$case" in
    wrong-path) path=/upload ;;
    wrong-method) method=GET ;;
    too-large) length=104857600 ;;
    huge-header) extra="X-Padding: $(head -c 20000 /dev/zero | tr '\0' a)"$'\r\n' ;;
  esac
  head="$method $path HTTP/1.1"$'\r\n'"Host: 127.0.0.1:$port"$'\r\n'
  [ -n "$auth" ] && head+="$auth"$'\r\n'
  head+="Content-Type: application/octet-stream"$'\r\n'"$extra""Content-Length: $length"$'\r\n\r\n'
  local written=0
  case "$case" in
    garbage) { head -c 600 /dev/urandom; printf '\r\n\r\n'; } >&3 2>/dev/null && written=1 ;;
    cut-off)
      # Half the body, then the connection goes: a phone that lost the network.
      { printf '%s' "$head"; head -c 160 "$r/body"; } >&3 2>/dev/null && written=1
      [ "$written" -eq 1 ] && echo sent || echo "closed at once"
      return 0
      ;;
    idle)
      # A connection that says nothing for three seconds, then goes.
      sleep 3
      echo sent
      return 0
      ;;
    too-large) printf '%s' "$head" >&3 2>/dev/null && written=1 ;;
    *) { printf '%s' "$head"; cat "$r/$body"; } >&3 2>/dev/null && written=1 ;;
  esac
  local status=0
  IFS= read -r -t 5 answer <&3 || status=$?
  if [ "$status" -eq 0 ] || [ -n "$answer" ]; then
    answer=${answer%$'\r'}
    answer=${answer#HTTP/1.1 }
    echo "${answer%% *}"
  elif [ "$status" -gt 128 ]; then
    echo "no answer in 5 s"
  elif [ "$written" -eq 0 ]; then
    echo "closed at once"
  else
    echo closed
  fi
}

bad_requests() {
  local cases=(wrong-token no-token bad-magic zero-count count-mismatch too-many-samples too-large
    wrong-path wrong-method huge-header garbage cut-off idle)
  local budget=$((minutes * 150)) case answer status
  # The request's shell takes these from its environment: the pairing code
  # stays out of the process list.
  export work code port
  while [ ! -e "$work/stopping" ] && [ "$budget" -gt 0 ]; do
    budget=$((budget - 1))
    case=${cases[RANDOM % ${#cases[@]}]}
    timeout 10 bash -c "$(declare -f one_request); one_request $case" \
      >"$work/requests/answer" 2>/dev/null &
    echo $! >"$work/pids/request"
    status=0
    wait $! || status=$?
    answer=$(cat "$work/requests/answer" 2>/dev/null || true)
    if [ "$status" -eq 124 ]; then
      answer=timeout
    elif [ -z "$answer" ]; then
      answer="no result"
    fi
    echo "$EPOCHREALTIME $case $answer" >>"$work/bad-requests.log"
    sleep "0.$((RANDOM % 10))"
  done
}

# --- Memory ---------------------------------------------------------------------

record_memory() {
  local label=$1 kib
  kib=$(awk '/^VmRSS:/ {print $2}' "/proc/$velmora_pid/status" 2>/dev/null || true)
  [ -n "$kib" ] && note rss "$label" velmora "$kib"
  kib=$(awk '/^VmRSS:/ {print $2}' "/proc/$halhost_pid/status" 2>/dev/null || true)
  [ -n "$kib" ] && note rss "$label" velmora-halhost "$kib"
  return 0
}

# --- The run --------------------------------------------------------------------

make_requests
note begin
for slot in 0 1 2 3 4 5 6 7; do
  sender_slot "$slot" &
  slot_loops+=("$!")
done
bad_requests &
bad_loop=$!

total=$((minutes * 60))
# The host goes down from the first minute on, every halhost_every seconds,
# as long as 40 s are left to see it recover; PipeWire once, half-way
# between the two host restarts nearest the middle of the run.
kills=()
for ((t = 60; t <= total - 40; t += halhost_every)); do kills+=("$t"); done
pipewire_at=$((total / 2))
for ((i = 0; i + 1 < ${#kills[@]}; i++)); do
  if [ "${kills[i]}" -le $((total / 2)) ] && [ "${kills[i + 1]}" -ge $((total / 2)) ]; then
    pipewire_at=$(((kills[i] + kills[i + 1]) / 2))
  fi
done
# A short run with one host restart: PipeWire half a minute after it.
[ "${#kills[@]}" -eq 1 ] && pipewire_at=$((kills[0] + 30))
echo "soak: $minutes minutes on port $port; velmora-halhost killed at ${kills[*]:-(never)} s, PipeWire restarted at $pipewire_at s; logs in $work"

start=$SECONDS
memory_taken=0
last_sample=-1
next_kill=0
pipewire_done=0
while :; do
  elapsed=$((SECONDS - start))
  [ "$elapsed" -lt "$total" ] || break
  if ! kill -0 "$velmora_pid" 2>/dev/null; then
    note velmora-ended
    echo "soak: velmora ended by itself at +$elapsed s (see $work/velmora.log and velmora.err)" >&2
    break
  fi
  # The starting figures once the senders are all running.
  if [ "$memory_taken" -eq 0 ] && [ "$elapsed" -ge 20 ]; then
    record_memory start
    memory_taken=1
  fi
  if [ "$elapsed" -gt 0 ] && [ "$((elapsed % 30))" -eq 0 ] && [ "$elapsed" -ne "$last_sample" ]; then
    last_sample=$elapsed
    record_memory sample
  fi
  if [ "$next_kill" -lt "${#kills[@]}" ] && [ "$elapsed" -ge "${kills[next_kill]}" ]; then
    next_kill=$((next_kill + 1))
    record_memory before-kill
    note down halhost "$halhost_pid"
    signal_ours KILL "$halhost_pid" velmora-halhost
    wait_gone 5 "$halhost_pid" || true
    sleep 1
    start_halhost
    note_answering halhost
    echo "soak: velmora-halhost restarted at +$elapsed s"
    continue
  fi
  if [ "$pipewire_done" -eq 0 ] && [ "$elapsed" -ge "$pipewire_at" ]; then
    pipewire_done=1
    record_memory before-pipewire
    restart_pipewire
    note_answering pipewire
    echo "soak: PipeWire restarted at +$elapsed s"
    continue
  fi
  # In the background, so that a stop signal is acted on at once.
  sleep 1 &
  wait $! || true
done

record_memory end
note finish
cleanup
python3 "$helper" report "$work"
