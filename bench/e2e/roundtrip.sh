#!/usr/bin/env bash
# Mouth-to-ear round trip through a real server on loopback, measured by
# jack_iodelay looped through one client: jack_iodelay's output feeds the
# client's "input_1", the client's "output_1" (its personal mix from the
# server, no local monitor) goes back into jack_iodelay. The client and the
# server run inside the measuring probe, which reports the jitter buffers'
# levels; the probe also compares the client's output with jack_iodelay's
# signal block by block to count dropouts.
#
#   bench/e2e/roundtrip.sh [-p PERIOD] [-j JITTER_MS|default] [-t SECONDS] [-P PORT] [-g] [-o DIR]
#     -p  JACK period, frames (default 128)
#     -j  jitter buffers on client and server, ms, both ways (default: the
#         programs' defaults, 8 ms)
#     -t  measuring time in seconds after a 10 s settling time (default 60)
#     -P  server base port on 127.0.0.1 (default 37800; uses PORT..PORT+14 and PORT+20..)
#     -g  run the real `quavel` window client (offscreen) instead of the
#         probe's client: same round trip, no client buffer levels
#     -o  keep the logs in DIR (default: a temporary directory)
#     -n  no output check (the probe's second JACK client stays away)
#     -r  real-time priority of server and client (--rtprio; default 20, 0 = none)
#
# Needs a build in ${QUAVEL_BUILD:-build} and jackd, jack_iodelay, jack_connect.
set -euo pipefail

period=128
jitter=default
seconds=60
port=37800
gui=0
out=""
rtprio=20
check=1
while getopts "p:j:t:P:go:r:n" opt; do
  case $opt in
    p) period=$OPTARG ;;
    j) jitter=$OPTARG ;;
    t) seconds=$OPTARG ;;
    P) port=$OPTARG ;;
    g) gui=1 ;;
    o) out=$OPTARG ;;
    r) rtprio=$OPTARG ;;
    n) check=0 ;;
    *) sed -n '2,21p' "$0"; exit 1 ;;
  esac
done

. "$(cd "$(dirname "$0")" && pwd)/common.sh"
quavel=$build/src/app/quavel
[ -x "$probe" ] && [ -x "$quavel" ] || { echo "build first: $probe, $quavel" >&2; exit 1; }
[ -n "$out" ] || out=$(mktemp -d /tmp/quavel-roundtrip.XXXXXX)
mkdir -p "$out"

server_name=quavel-e2e-rt-$$
export JACK_DEFAULT_SERVER=$server_name
cleanup() {
  stop_started
}
trap cleanup EXIT

start_jackd "$server_name" "$period" "$out/jackd.log"
jack_lsp >/dev/null 2>&1 || { echo "jackd did not come up" >&2; cat "$out/jackd.log" >&2; exit 1; }

# The loop's own JACK delay: jack_iodelay looped onto itself.
stdbuf -o0 jack_iodelay >"$out/baseline.log" 2>&1 &
base_pid=$!
pids+=($base_pid)
for ((i = 0; i < 50; i++)); do jack_connect jack_delay:out jack_delay:in 2>/dev/null && break; sleep 0.1; done
sleep 3
kill "$base_pid"
sleep 0.3

jit_args=()
client_jit=()
rt_args=()
[ "$rtprio" != 0 ] && rt_args=(--rtprio "$rtprio")
if [ "$jitter" != default ]; then
  jit_args=(--audio-input-jitter "$jitter" --audio-output-jitter "$jitter")
  client_jit=(--input-jitter "$jitter" --output-jitter "$jitter")
fi

"$probe" server --server --peers 4 --port "$port" "${jit_args[@]}" "${rt_args[@]}" >"$out/server.log" 2>&1 &
pids+=($!)
wait_for "$out/server.log" READY 10
sleep 0.5

if [ "$gui" = 1 ]; then
  # A fresh settings store: the window client's defaults (8 ms jitter, local
  # strip at key 1: only the server's mix is heard).
  export XDG_CONFIG_HOME=$out/config HOME=$out/home
  mkdir -p "$XDG_CONFIG_HOME" "$HOME"
  QT_QPA_PLATFORM=offscreen "$quavel" --connect "127.0.0.1:$port" --nickname x --jacknoconnect \
    --port $((port + 20)) "${jit_args[@]}" "${rt_args[@]}" >"$out/client.log" 2>&1 &
  pids+=($!)
  client=quavel
else
  "$probe" client --server-port "$port" --local-port $((port + 20)) --jack-name quavel --nickname x \
    $([ $check = 1 ] && echo --check) "${client_jit[@]}" "${rt_args[@]}" >"$out/client.log" 2>&1 &
  pids+=($!)
  wait_for "$out/client.log" "SELF" 15
  client=quavel
fi
for ((i = 0; i < 100; i++)); do jack_lsp 2>/dev/null | grep -q "^$client:output_1" && break; sleep 0.1; done
sleep 1

stdbuf -o0 jack_iodelay >"$out/iodelay.log" 2>&1 &
pids+=($!)
for ((i = 0; i < 50; i++)); do jack_lsp 2>/dev/null | grep -q '^jack_delay:out' && break; sleep 0.1; done
jack_connect jack_delay:out "$client:input_1"
jack_connect "$client:output_1" jack_delay:in
if [ "$gui" = 0 ] && [ $check = 1 ]; then
  jack_connect jack_delay:out quavel_check:ref
  jack_connect "$client:output_1" quavel_check:ret
fi

sleep 10
: >"$out/mark"  # measuring starts here
wc -l <"$out/iodelay.log" >"$out/mark.iodelay"
wc -l <"$out/client.log" >"$out/mark.client"
wc -l <"$out/server.log" >"$out/mark.server"
grep -c XRun "$out/jackd.log" >"$out/mark.xruns" || true
sleep "$seconds"
cleanup
trap - EXIT

echo "rtprio $rtprio jackprio $jack_prio" >"$out/settings"
python3 "$here/roundtrip_report.py" "$out" "$period" "$jitter" "$seconds" "$gui"
echo "logs: $out"
