#!/usr/bin/env bash
# Velmora's main job: build, then receive audio from a phone on port 8439 and
# deliver it into the virtual microphone "Velmora", which any Linux recorder
# can record from.
#
#   1. Installs the dependencies and builds what the job runs.
#   2. If no PipeWire answers in this environment, starts a private audio
#      session (scripts/audio-session.sh) under <build>/run-session.
#   3. If no velmora-halhost serves this session's socket, installs the built
#      plug-in into the development plug-in directory <build>/run-hal with the
#      installer helper and starts velmora-halhost on it (its output goes to
#      <build>/run-halhost.log).
#   4. Runs the application without a display in the foreground:
#      velmora --headless --start-receiver. It prints the pairing link with its
#      QR code, the pairing code and the LAN host, then one line per status
#      change and, while audio arrives, the level and the session's duration.
#
# Ctrl+C stops reception (both sinks shut down, the virtual microphone's ring
# emptied) and the program; the script then stops what it started (by PID).
#   VELMORA_BUILD_DIR   build directory (default: build)
#   Extra arguments go to velmora (e.g. --port P, --make-default, --record-test).
# velmora-receive stays available as a diagnostic receiver.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/install-deps.sh
build=${VELMORA_BUILD_DIR:-build}
case "$build" in
  /*) ;;
  *) build="$root/$build" ;;
esac
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target velmora velmora-send velmora-halhost \
  velmora-driver-installer velmora_driver_package_resources

session_dir=""
halhost_pid=""

cleanup() {
  trap - EXIT INT TERM
  if [ -n "$halhost_pid" ]; then
    kill -TERM "$halhost_pid" 2>/dev/null || true
    wait "$halhost_pid" 2>/dev/null || true
  fi
  if [ -n "$session_dir" ]; then
    bash "$root/scripts/audio-session.sh" stop "$session_dir" || true
  fi
}
trap cleanup EXIT
# A stop signal ends the script through the EXIT trap.
trap 'exit 130' INT TERM

# --- Audio session ---------------------------------------------------------------
if [ -n "${XDG_RUNTIME_DIR:-}" ] && timeout 5 pw-cli info 0 >/dev/null 2>&1; then
  echo "Using the running PipeWire session."
else
  session_dir="$build/run-session"
  # A session left behind by a run that was killed: stop what it recorded.
  bash scripts/audio-session.sh stop "$session_dir" >/dev/null 2>&1 || true
  echo "No PipeWire answers here: starting a private audio session in $session_dir ..."
  # The session also stops by itself should this script die without cleaning up.
  session_env=$(VELMORA_AUDIO_SESSION_OWNER=$$ bash scripts/audio-session.sh start "$session_dir")
  eval "$session_env"
fi

# --- velmora-halhost -------------------------------------------------------------
socket="$XDG_RUNTIME_DIR/velmora/halhost.sock"
if ss -xlnH 2>/dev/null | awk '{print $5}' | grep -qFx "$socket"; then
  echo "Using the velmora-halhost that serves $socket (its plug-in directory must hold VelmoraDriver.driver)."
else
  plugins="$build/run-hal"
  mkdir -p "$plugins"
  VELMORA_HAL_PLUGIN_DIR="$plugins" "$build/bin/velmora-driver-installer" \
    "$build/share/velmora/Velmora Virtual Microphone.pkg"
  VELMORA_HAL_PLUGIN_DIR="$plugins" "$build/bin/velmora-halhost" </dev/null >"$build/run-halhost.log" 2>&1 &
  halhost_pid=$!
  echo "Started velmora-halhost (PID $halhost_pid) on $plugins; its output goes to $build/run-halhost.log."
fi

# --- Instructions ----------------------------------------------------------------
cat <<EOF

Velmora receives on port 8439 and delivers into the virtual microphone "Velmora".
  From the phone: scan the QR code or open the pairing link printed below.
  From this machine: send a test tone with the pairing code printed below:
    $build/bin/velmora-send --token CODE --tone 440
    (--wav FILE sends a sound file instead).
  Record what arrives from the "Velmora" source with any recorder, e.g.
    pw-record --target com.velmora.driver.device velmora.wav
EOF
if [ -n "$session_dir" ]; then
  echo "  A second terminal needs this private session's environment first:"
  bash scripts/audio-session.sh env "$session_dir" | sed 's/^/    /'
fi
echo "Stop with Ctrl+C."
echo

status=0
"$build/bin/velmora" --headless --start-receiver "$@" || status=$?
exit "$status"
