#!/usr/bin/env bash
# A private, headless audio session for tests and development: a D-Bus session
# bus, PipeWire with two null devices, WirePlumber and pipewire-pulse, all
# confined to one directory so that nothing touches the user's own session.
#
#   audio-session.sh start <dir>   start the session, wait until it answers and
#                                  print `export VAR=value` lines for eval
#   audio-session.sh stop <dir>    stop exactly the processes `start` recorded
#
# Layout of <dir>: bus (D-Bus socket), runtime/ (XDG_RUNTIME_DIR, mode 0700),
# config/ (XDG_CONFIG_HOME with the PipeWire and WirePlumber drop-ins),
# state/ (WirePlumber's remembered defaults), pids, logs/.
#
# VELMORA_AUDIO_SESSION_OWNER=<pid>: also stop the session when that process
# ends without stopping it (a test that crashed or was killed by a timeout).
#
# Null devices: "velmora-test-sink" (Audio/Sink) and "velmora-test-duplex"
# (Audio/Duplex). `start` returns once PipeWire, the Pulse server and the
# session manager answer and the duplex is the default source. Environment: VELMORA_AUDIO_SESSION_TIMEOUT (seconds to wait
# for the session to answer, default 20).
set -euo pipefail

usage() {
  echo "usage: $0 start|stop <dir>" >&2
  exit 2
}

[ $# -eq 2 ] || usage
cmd=$1
dir=$2
[ -n "$dir" ] || usage
case "$dir" in
  /*) ;;
  *) dir="$PWD/$dir" ;;
esac

runtime="$dir/runtime"
config="$dir/config"
state="$dir/state"
logs="$dir/logs"
pids="$dir/pids"

# Prints the export lines the session's clients need.
print_env() {
  printf 'export XDG_RUNTIME_DIR=%q\n' "$runtime"
  printf 'export PIPEWIRE_RUNTIME_DIR=%q\n' "$runtime"
  printf 'export PULSE_SERVER=%q\n' "unix:$runtime/pulse/native"
  printf 'export DBUS_SESSION_BUS_ADDRESS=%q\n' "unix:path=$dir/bus"
  printf 'export XDG_CONFIG_HOME=%q\n' "$config"
}

self="${BASH_SOURCE[0]}"
case "$self" in
  /*) ;;
  *) self="$PWD/$self" ;;
esac

# Sends TERM to every recorded PID that is still ours, waits a bounded time,
# then KILLs what is left. Only the PIDs in the file are touched.
stop_session() {
  # The owner watcher, unless it is the one asking for the stop.
  if [ -f "$dir/watcher" ]; then
    local wpid
    read -r wpid _ <"$dir/watcher" || true
    if [ -n "$wpid" ] && [ "$wpid" != "$$" ] && [ "$wpid" != "$PPID" ] && [ "$(cat "/proc/$wpid/comm" 2>/dev/null)" = bash ]; then
      kill -TERM "$wpid" 2>/dev/null || true
    fi
    rm -f "$dir/watcher"
  fi
  [ -f "$pids" ] || return 0
  local list=() pid name
  while read -r pid name; do
    [ -n "$pid" ] || continue
    # A PID is only signalled while it still runs the program we started,
    # so a recycled PID belonging to something else is left alone.
    if [ -r "/proc/$pid/comm" ] && [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$name" ]; then
      list+=("$pid")
    fi
  done <"$pids"
  if [ "${#list[@]}" -gt 0 ]; then
    kill -TERM "${list[@]}" 2>/dev/null || true
    local deadline=$((SECONDS + 5)) alive
    while :; do
      alive=()
      for pid in "${list[@]}"; do
        if kill -0 "$pid" 2>/dev/null && ! grep -q '^State:.*Z' "/proc/$pid/status" 2>/dev/null; then
          alive+=("$pid")
        fi
      done
      [ "${#alive[@]}" -eq 0 ] && break
      if [ "$SECONDS" -ge "$deadline" ]; then
        kill -KILL "${alive[@]}" 2>/dev/null || true
        break
      fi
      sleep 0.1
    done
  fi
  rm -f "$pids"
}

# Appends "<pid> <comm>" so that stop can check it is still the same program.
record_pid() {
  local pid=$1 name=$2
  echo "$pid $name" >>"$pids"
}

write_config() {
  mkdir -p "$config/pipewire/pipewire.conf.d" "$config/wireplumber/main.lua.d" \
    "$config/wireplumber/bluetooth.lua.d" "$state" "$logs"
  cat >"$config/pipewire/pipewire.conf.d/50-velmora-test-devices.conf" <<'CONF'
# Two null devices for tests: an output-only sink and a device with both
# directions (its monitor ports give recordable output, its inputs accept playback).
context.objects = [
  { factory = adapter
    args = {
      factory.name     = support.null-audio-sink
      node.name        = "velmora-test-sink"
      node.description = "Velmora Test Sink"
      media.class      = "Audio/Sink"
      audio.position   = [ FL FR ]
      monitor.channel-volumes = true
    }
  }
  { factory = adapter
    args = {
      factory.name     = support.null-audio-sink
      node.name        = "velmora-test-duplex"
      node.description = "Velmora Test Duplex"
      media.class      = "Audio/Duplex"
      audio.position   = [ FL FR ]
    }
  }
]
CONF
  # Real hardware must stay with the user's own session: the private bus
  # hides device reservation, so the monitors are switched off here.
  cat >"$config/wireplumber/main.lua.d/51-velmora-test-no-hardware.lua" <<'LUA'
alsa_monitor.enabled = false
v4l2_monitor.enabled = false
libcamera_monitor.enabled = false
LUA
  cat >"$config/wireplumber/bluetooth.lua.d/51-velmora-test-no-hardware.lua" <<'LUA'
bluez_monitor.enabled = false
LUA
}

# Runs a command with the session's environment.
in_session() {
  env XDG_RUNTIME_DIR="$runtime" PIPEWIRE_RUNTIME_DIR="$runtime" \
    PULSE_SERVER="unix:$runtime/pulse/native" DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/bus" \
    XDG_CONFIG_HOME="$config" XDG_STATE_HOME="$state" "$@"
}

# A simple background command, so that $! is the daemon itself (env execs it).
start_daemon() {
  local name=$1
  shift
  env XDG_RUNTIME_DIR="$runtime" PIPEWIRE_RUNTIME_DIR="$runtime" \
    PULSE_SERVER="unix:$runtime/pulse/native" DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/bus" \
    XDG_CONFIG_HOME="$config" XDG_STATE_HOME="$state" "$@" </dev/null >"$logs/$name.log" 2>&1 &
  record_pid "$!" "$(basename "$1" | cut -c1-15)"
}

fail_start() {
  echo "audio-session: $1" >&2
  local f
  for f in "$logs"/*.log; do
    [ -s "$f" ] || continue
    echo "--- $(basename "$f") (last lines)" >&2
    tail -n 15 "$f" >&2
  done
  stop_session
  exit 1
}

start_session() {
  for tool in dbus-daemon pipewire wireplumber pipewire-pulse pactl pw-cli; do
    command -v "$tool" >/dev/null || { echo "audio-session: $tool is not installed (run scripts/install-deps.sh)" >&2; exit 1; }
  done
  if [ -f "$pids" ]; then
    echo "audio-session: $dir already holds a session (stop it first)" >&2
    exit 1
  fi
  mkdir -p "$dir"
  mkdir -p -m 0700 "$runtime"
  chmod 0700 "$runtime"
  write_config
  : >"$pids"

  local busfile="$dir/bus.pid"
  rm -f "$dir/bus"
  if ! in_session dbus-daemon --session --fork --nopidfile --address="unix:path=$dir/bus" \
      --print-pid=3 3>"$busfile" </dev/null >"$logs/dbus.log" 2>&1; then
    fail_start "dbus-daemon did not start"
  fi
  record_pid "$(tr -dc 0-9 <"$busfile")" dbus-daemon
  rm -f "$busfile"

  start_daemon pipewire pipewire
  # The graph must exist before the session manager and the Pulse server
  # connect; both retry poorly on a missing socket.
  local timeout=${VELMORA_AUDIO_SESSION_TIMEOUT:-20}
  local deadline=$((SECONDS + timeout))
  until [ -S "$runtime/pipewire-0" ]; do
    [ "$SECONDS" -lt "$deadline" ] || fail_start "pipewire did not create its socket within ${timeout}s"
    sleep 0.1
  done
  start_daemon wireplumber wireplumber
  start_daemon pipewire-pulse pipewire-pulse

  until in_session timeout 5 pw-cli info 0 >/dev/null 2>&1 &&
        in_session timeout 5 pactl info >/dev/null 2>&1 &&
        in_session timeout 5 pactl list short sinks 2>/dev/null | grep -q velmora-test-sink &&
        in_session timeout 5 pw-metadata -n default 0 default.audio.source 2>/dev/null |
          grep -q velmora-test-duplex; do
    [ "$SECONDS" -lt "$deadline" ] || fail_start "the session did not answer within ${timeout}s"
    sleep 0.2
  done
  start_watcher
  print_env
}

start_watcher() {
  local owner=${VELMORA_AUDIO_SESSION_OWNER:-}
  case "$owner" in
    '' | *[!0-9]*) return 0 ;;
  esac
  (
    while kill -0 "$owner" 2>/dev/null; do sleep 1; done
    exec bash "$self" stop "$dir"
  ) </dev/null >/dev/null 2>&1 &
  echo "$! bash" >"$dir/watcher"
}

case "$cmd" in
  start) start_session ;;
  stop) stop_session ;;
  env) print_env ;;
  *) usage ;;
esac
