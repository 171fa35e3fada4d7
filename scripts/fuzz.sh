#!/usr/bin/env bash
# fuzz.sh BUILD_DIR SECONDS: runs every fuzz target for SECONDS on a copy of its seed corpus.
# Crash inputs are kept in BUILD_DIR/fuzz-artifacts/; the exit status is 1 if any target failed.
set -uo pipefail
cd "$(dirname "$0")/.."
dir=$1; secs=$2
shopt -s nullglob
artifacts="$dir/fuzz-artifacts"
mkdir -p "$artifacts"
ran=0
bad=()
for exe in "$dir"/fuzz/*/fuzz_*; do
  [ -f "$exe" ] && [ -x "$exe" ] || continue  # not the *_autogen folders
  name=$(basename "$exe")
  work=$(mktemp -d)
  log=$(mktemp)
  [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$work/"
  echo "-- $name for ${secs}s"
  if ASAN_OPTIONS=detect_leaks=0 "$exe" "$work" -max_total_time="$secs" -timeout=5 -rss_limit_mb=2048 \
      -print_final_stats=0 -artifact_prefix="$artifacts/$name-" >"$log" 2>&1; then
    tail -n 3 "$log"
  else
    tail -n 60 "$log"
    bad+=("$name")
  fi
  rm -rf "$work" "$log"
  ran=$((ran + 1))
done
echo "fuzz: $ran targets ran, ${#bad[@]} failed ${bad[*]:-}"
[ ${#bad[@]} -eq 0 ]
