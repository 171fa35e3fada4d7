#!/usr/bin/env bash
# Long run of a busy server: 16 emulated clients (protocol test clients, four
# to a process, each playing a tone; one leaving and one new joining about
# every minute) and two real clients on a dummy JACK server, all on loopback. The
# server's memory (RSS from /proc), its occupied slots, and every link's
# damaged datagrams are written down once a second.
#
#   bench/e2e/soak.sh [-t SECONDS] [-n CLIENTS] [-c CHURN_S] [-P PORT] [-o DIR]
#     -t  run time (default 1800: 30 minutes)
#     -n  emulated clients (default 16)
#     -c  seconds between one emulated client leaving and another joining (default 60)
#     -P  server base port on 127.0.0.1 (default 37940; PORT..PORT+14, PORT+20.., PORT+40..)
#     -o  keep the logs in DIR
#
# Goals: RSS flat after the first minute, occupied slots back at n + 2 after
# every churn (a slot that never comes free is a leak), no damaged datagram on
# any link (loopback loses nothing; a damaged count means audio given up).
set -euo pipefail

seconds=1800
clients=16
churn=60
port=37940
out=""
while getopts "t:n:c:P:o:" opt; do
  case $opt in
    t) seconds=$OPTARG ;;
    n) clients=$OPTARG ;;
    c) churn=$OPTARG ;;
    P) port=$OPTARG ;;
    o) out=$OPTARG ;;
    *) sed -n '2,18p' "$0"; exit 1 ;;
  esac
done

. "$(cd "$(dirname "$0")" && pwd)/common.sh"
[ -x "$probe" ] || { echo "build first: $probe" >&2; exit 1; }
[ -n "$out" ] || out=$(mktemp -d /tmp/quavel-soak.XXXXXX)
mkdir -p "$out"

server_name=quavel-e2e-soak-$$
export JACK_DEFAULT_SERVER=$server_name
cleanup() {
  stop_started
}
trap cleanup EXIT INT TERM

start_jackd "$server_name" 128 "$out/jackd.log"

"$probe" server --server --peers 32 --port "$port" --rtprio 20 >"$out/server.log" 2>&1 &
server_pid=$!
pids+=($server_pid)
wait_for "$out/server.log" READY 10

for who in a b; do
  local_port=$((port + 20))
  [ $who = b ] && local_port=$((port + 40))
  "$probe" client --server-port "$port" --local-port $local_port --jack-name "soak_$who" --nickname "real_$who" \
    --rtprio 20 >"$out/client_$who.log" 2>&1 &
  pids+=($!)
  wait_for "$out/client_$who.log" SELF 15
done
# The real clients play a tone from jack_iodelay and hear the whole room.
stdbuf -o0 jack_iodelay >"$out/iodelay.log" 2>&1 &
pids+=($!)
for ((i = 0; i < 50; i++)); do jack_lsp 2>/dev/null | grep -q '^jack_delay:out' && break; sleep 0.1; done
jack_connect jack_delay:out soak_a:input_1
jack_connect jack_delay:out soak_b:input_2
jack_connect soak_a:output_1 jack_delay:in

# Everything runs at real-time priority 20 (--rtprio), the crowd too: on a
# busy machine its datagrams would otherwise be late rather than the server.
# Four clients per process: one thread that ticks more of them falls behind
# its 1 ms pace on a busy machine, and its links look late to the server.
crowd_pids=()
for ((k = 0; k < clients; k += 4)); do
  n=$((clients - k < 4 ? clients - k : 4))
  "$probe" crowd --server-port "$port" --clients "$n" --seconds "$seconds" --churn $((churn * ((clients + 3) / 4))) \
    --rtprio 20 >"$out/crowd_$k.log" 2>&1 &
  crowd_pids+=($!)
  pids+=($!)
done
echo "soak running for $seconds s, logs in $out"
for pid in "${crowd_pids[@]}"; do
  while kill -0 "$pid" 2>/dev/null; do sleep 1; done
done
wc -l <"$out/server.log" >"$out/mark.end"  # the crowd has gone: later reports show its slots timing out
cleanup
trap - EXIT INT TERM

python3 "$here/soak_report.py" "$out" "$clients"
echo "logs: $out"
