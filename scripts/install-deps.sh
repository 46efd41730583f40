#!/usr/bin/env bash
# Installs every Debian 12 package that building, testing and running Velmora
# needs. Safe to run again: apt-get skips what is already there.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config git clang-14 libclang-rt-14-dev
  # the linker (much faster than the default on the many test programs)
  lld
  # libraries
  libgtest-dev libgmock-dev libbenchmark-dev libasio-dev libsndfile1-dev
  libpipewire-0.3-dev libspa-0.2-dev uuid-dev libsamplerate0-dev
  libarchive-dev libssl-dev nlohmann-json3-dev zlib1g-dev
  # the real audio session used by tests and the main job
  pipewire pipewire-bin pipewire-pulse wireplumber pulseaudio-utils dbus dbus-bin
  # tools the tests use to inspect the session and the built objects
  binutils procps sox
  # llvm-symbolizer: sanitizer reports name functions, files and lines
  llvm
  # ss: the main job checks whether a velmora-halhost already serves its socket
  iproute2
  # the application runs its driver installer helper through pkexec (polkit)
  pkexec
  # the application: QR codes, the Secret Service, Qt 6 Widgets, a CJK font
  # for the Chinese interface
  libqrencode-dev libsecret-1-dev qt6-base-dev qt6-base-dev-tools qt6-qpa-plugins
  libgl-dev fonts-wqy-microhei
  # GUI and keyring tests: a virtual display, an unlocked keyring, QR decoding
  xvfb xauth gnome-keyring zbar-tools
  # the application on Wayland (Qt's Wayland platform), and the headless
  # compositor its test runs under
  qt6-wayland weston
  # Qt's SVG icon engine: the tray's symbolic theme icons are SVG
  libqt6svg6
  # xwininfo: the launch test reads from the X server whether a window shows
  x11-utils
  # the latency controller's resampler
  libspeexdsp-dev
  # noise suppression for the voice (WebRTC's audio processing)
  libwebrtc-audio-processing-dev
  # the catch-up after a stall: speech played faster at its own pitch
  libsonic-dev
  # speech for scripts/latency-stability.sh and the catch-up comparison bench
  # (which also needs SoundTouch, the alternative libsonic was measured against)
  espeak-ng libsoundtouch-dev
  # a compiler cache, so that rebuilds of unchanged code are quick
  ccache
  # the Debian package; its manual pages are written for scdoc, and the package
  # test validates the AppStream metadata and the desktop entry
  dpkg-dev fakeroot file lintian scdoc appstream desktop-file-utils
  # scripts/soak.sh's recording analyser and report
  python3
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: these packages are missing and installing them needs root: ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
