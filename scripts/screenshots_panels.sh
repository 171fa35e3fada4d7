#!/usr/bin/env bash
# Pictures of every client tab in use: a server, a second client (bob) and the
# pictured client (alice) on a private dummy JACK server; alice runs under Xvfb.
# The clients run in the session test's client role, whose probe uses each tab
# like a user and saves one picture per tab.
#   scripts/screenshots_panels.sh [build-dir] [output-dir]
set -euo pipefail
build=${1:-build}
out=${2:-screenshots/panels}
mkdir -p "$out"
out=$(cd "$out" && pwd)
bin="$build/src/app/quavel"
probe="$build/tests/integration/tst_panels_session"
[ -x "$bin" ] && [ -x "$probe" ] || { echo "build $bin and $probe first" >&2; exit 1; }

tmp=$(mktemp -d)
jack="quavel_shots_$$"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

jackd -n "$jack" -d dummy -r 48000 -p 64 >"$tmp/jackd.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do JACK_DEFAULT_SERVER=$jack jack_lsp >/dev/null 2>&1 && break; sleep 0.1; done

export JACK_DEFAULT_SERVER=$jack JACK_NO_AUDIO_RESERVATION=1
unset DBUS_SESSION_BUS_ADDRESS
HOME="$tmp/server" "$bin" --server --peers 4 --port 36700 >"$tmp/server.log" 2>&1 &
pids+=($!)
sleep 0.5

mkdir -p "$tmp/bob" "$tmp/alice"
HOME="$tmp/bob" XDG_CONFIG_HOME="$tmp/bob" QT_QPA_PLATFORM=offscreen \
  "$probe" --client-role bob alice 1 --connect 127.0.0.1:36700 --nickname bob --icon 6 \
  --jacknoconnect --jackname shots_bob --port 36730 >"$tmp/bob.log" 2>&1 &
pids+=($!)
sleep 1

HOME="$tmp/alice" XDG_CONFIG_HOME="$tmp/alice" QT_QPA_PLATFORM=xcb QUAVEL_PROBE_SHOTS="$out" \
  timeout 90 xvfb-run -a -s "-screen 0 1280x900x24" \
  "$probe" --client-role alice bob 1 --connect 127.0.0.1:36700 --nickname alice --icon 7 \
  --jacknoconnect --jackname shots_alice --port 36760 2>"$tmp/alice.err" | tee "$tmp/alice.log"
grep -q "SHOT .*panel_7_help.png" "$tmp/alice.log" || { cat "$tmp/alice.err" >&2; exit 1; }
ls "$out"
