#!/bin/sh
# Screenshots of the client window under a virtual X server: every tab, a mixer
# with named peers, a flashing tab, the equalizer, and a live session against a
# real server on loopback port 35100 with three joining players. PNGs go to
# build/screenshots (or $1). Needs a build with the benchmarks (the default).
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
out=${1:-$build/screenshots}
mkdir -p "$out"
cmake --build "$build" -j6 --target quavel_screenshots quavel_live_session quavel
# A private settings store, so the shots start from the first-run defaults.
cfg=$(mktemp -d)
trap 'rm -rf "$cfg"' EXIT
XDG_CONFIG_HOME=$cfg QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1600x1000x24" \
  "$build/bench/gui/quavel_screenshots" "$out"
XDG_CONFIG_HOME=$cfg QUAVEL_BINARY=$build/src/app/quavel QT_QPA_PLATFORM=xcb \
  xvfb-run -a -s "-screen 0 1600x1000x24" "$build/bench/gui/quavel_live_session" "$out/12-live-session.png" 35100
