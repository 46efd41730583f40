#!/usr/bin/env bash
# A missing dependency must stop configure with its name, never drop a part
# of the build. Configures the tree once per hidden dependency, in a scratch
# directory, and checks that it fails and says what is missing.
#   configure-fails.sh SOURCE_DIR
set -uo pipefail
source_dir=$1
scratch=$(mktemp -d -t velmora-configure-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/no-pkgconfig"

failures=0
# try NAME EXPECTED [VAR=VALUE...] -- [CMAKE ARG...]
try() {
  local name=$1 expected=$2 vars=() args=()
  shift 2
  while [ $# -gt 0 ] && [ "$1" != -- ]; do vars+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  args=("$@")
  local output status
  output=$(env "${vars[@]}" cmake -S "$source_dir" -B "$scratch/$name" -G Ninja -DVELMORA_BUILD_BENCH=OFF \
    "${args[@]}" 2>&1)
  status=$?
  if [ "$status" -eq 0 ]; then
    echo "FAIL $name: configure succeeded with the dependency hidden"
    failures=$((failures + 1))
  elif ! grep -q -- "$expected" <<<"$output"; then
    echo "FAIL $name: configure failed without naming '$expected':"
    tail -n 15 <<<"$output"
    failures=$((failures + 1))
  else
    echo "ok   $name: configure stops and names '$expected'"
  fi
}

try json nlohmann_json -- -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON
try qt Qt6 -- -DCMAKE_DISABLE_FIND_PACKAGE_Qt6=ON
# Every library found through pkg-config: the first one asked for is named.
try pkgconfig libpipewire-0.3 "PKG_CONFIG_LIBDIR=$scratch/no-pkgconfig" PKG_CONFIG_PATH= --
# Asio is a header-only library found by its header.
try asio libasio-dev -- -DVELMORA_ASIO_INCLUDE_DIR=VELMORA_ASIO_INCLUDE_DIR-NOTFOUND "-DCMAKE_IGNORE_PATH=/usr/include"
# The linker, found by whether the compiler can link with it.
try lld lld -- -DVELMORA_HAVE_LLD=OFF
exit $((failures > 0))
