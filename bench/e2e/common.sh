# Sourced by the end-to-end scripts: where the programs are, stopping what a
# run started, waiting for a log line, and a private dummy JACK server.

# The sound server runs its real-time threads above the machine's other
# real-time work (default priority 10 falls behind on a busy machine).
jack_prio=${QUAVEL_JACK_PRIO:-80}
here=$(cd "$(dirname "$0")" && pwd)
build=${QUAVEL_BUILD:-$here/../../build}
probe=$build/bench/e2e/quavel_e2e_probe

# Processes the run started, stopped newest first, by their ids only.
pids=()
stop_started() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  sleep 0.5
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}

wait_for() {  # file pattern seconds
  for ((i = 0; i < $3 * 10; i++)); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "timed out waiting for '$2' in $1" >&2
  return 1
}

start_jackd() {  # server-name period log
  jackd -R -P "$jack_prio" -n "$1" -d dummy -r 48000 -p "$2" -C 2 -P 2 >"$3" 2>&1 &
  pids+=($!)
  for ((i = 0; i < 100; i++)); do jack_lsp >/dev/null 2>&1 && break; sleep 0.1; done
}
