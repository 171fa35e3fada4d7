#!/usr/bin/env bash
# Random datagram loss on loopback between one client and its server. nftables
# drops a share of the UDP datagrams to and from the server's ports on the
# loopback interface only (both directions); the probe reports the uplink's
# and the downlink's recovered and damaged datagrams, and compares the
# client's output with jack_iodelay's signal to find audible gaps.
#
#   sudo bench/e2e/loss.sh [-l "0 1 5 10"] [-t SECONDS] [-p PERIOD] [-P PORT] [-o DIR]
#     -l  loss levels in percent, one phase each (default "0 1 5 10")
#     -t  seconds per phase after 5 s of settling (default 60)
#     -p  JACK period (default 128)
#     -P  server base port on 127.0.0.1 (default 37860; PORT..PORT+14 and PORT+20..)
#     -o  keep the logs in DIR
#
# Server and client run at real-time priority 20 (--rtprio). Needs root (nft),
# a build in ${QUAVEL_BUILD:-build}, jackd and jack_iodelay.
# The nftables table is removed again on exit, however the script ends.
set -euo pipefail

levels="0 1 5 10"
seconds=60
period=128
port=37860
out=""
while getopts "l:t:p:P:o:" opt; do
  case $opt in
    l) levels=$OPTARG ;;
    t) seconds=$OPTARG ;;
    p) period=$OPTARG ;;
    P) port=$OPTARG ;;
    o) out=$OPTARG ;;
    *) sed -n '2,16p' "$0"; exit 1 ;;
  esac
done
[ "$(id -u)" = 0 ] || { echo "needs root for nft" >&2; exit 1; }
command -v nft >/dev/null || { echo "install nftables" >&2; exit 1; }

. "$(cd "$(dirname "$0")" && pwd)/common.sh"
[ -x "$probe" ] || { echo "build first: $probe" >&2; exit 1; }
[ -n "$out" ] || out=$(mktemp -d /tmp/quavel-loss.XXXXXX)
mkdir -p "$out"

table=quavel_e2e_loss_$$
server_name=quavel-e2e-loss-$$
export JACK_DEFAULT_SERVER=$server_name
cleanup() {
  nft delete table inet "$table" 2>/dev/null || true
  stop_started
}
trap cleanup EXIT INT TERM


last=$((port + 14))
# Every datagram on loopback passes the input hook once: matching the server's
# ports as destination (uplink) and as source (downlink) drops both ways.
nft -f - <<EOF
table inet $table {
  chain input {
    type filter hook input priority -10; policy accept;
  }
}
EOF
set_loss() {  # percent
  local per_mille=$(($1 * 10))
  nft flush chain inet "$table" input
  if [ "$1" != 0 ]; then
    nft add rule inet "$table" input iifname lo udp dport "$port-$last" numgen random mod 1000 "<" $per_mille counter drop
    nft add rule inet "$table" input iifname lo udp sport "$port-$last" numgen random mod 1000 "<" $per_mille counter drop
  fi
}
dropped() {  # uplink downlink counters of the current rules
  nft list chain inet "$table" input | awk '/dport/ {for (i = 1; i <= NF; i++) if ($i == "packets") u = $(i + 1)}
    /sport/ {for (i = 1; i <= NF; i++) if ($i == "packets") d = $(i + 1)} END {print (u ? u : 0), (d ? d : 0)}'
}

start_jackd "$server_name" "$period" "$out/jackd.log"

"$probe" server --server --peers 4 --port "$port" --rtprio 20 >"$out/server.log" 2>&1 &
pids+=($!)
wait_for "$out/server.log" READY 10
"$probe" client --server-port "$port" --local-port $((port + 20)) --jack-name quavel --nickname loss \
  --check --rtprio 20 >"$out/client.log" 2>&1 &
pids+=($!)
wait_for "$out/client.log" SELF 15
stdbuf -o0 jack_iodelay >"$out/iodelay.log" 2>&1 &
pids+=($!)
for ((i = 0; i < 50; i++)); do jack_lsp 2>/dev/null | grep -q '^jack_delay:out' && break; sleep 0.1; done
jack_connect jack_delay:out quavel:input_1
jack_connect quavel:output_1 jack_delay:in
jack_connect jack_delay:out quavel_check:ref
jack_connect quavel:output_1 quavel_check:ret
sleep 10

: >"$out/phases"
for level in $levels; do
  set_loss "$level"
  sleep 5
  echo "start $level $(wc -l <"$out/client.log") $(wc -l <"$out/server.log") $(grep -c XRun "$out/jackd.log" || true) $(dropped)" >>"$out/phases"
  sleep "$seconds"
  echo "end $level $(wc -l <"$out/client.log") $(wc -l <"$out/server.log") $(grep -c XRun "$out/jackd.log" || true) $(dropped)" >>"$out/phases"
done
cleanup
trap - EXIT INT TERM

python3 "$here/loss_report.py" "$out" "$seconds"
echo "logs: $out"
