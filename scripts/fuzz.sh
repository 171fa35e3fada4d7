#!/usr/bin/env bash
# fuzz.sh BUILD_DIR SECONDS: runs every fuzz target for SECONDS on a copy of its seed corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1; secs=$2
shopt -s nullglob
ran=0
for exe in "$dir"/fuzz/*/fuzz_*; do
  [ -x "$exe" ] || continue
  name=$(basename "$exe")
  work=$(mktemp -d)
  [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$work/"
  echo "-- $name for ${secs}s"
  ASAN_OPTIONS=detect_leaks=0 "$exe" "$work" -max_total_time="$secs" -timeout=5 -rss_limit_mb=2048 -print_final_stats=0 2>&1 | tail -n 3
  rm -rf "$work"
  ran=$((ran + 1))
done
echo "fuzz: $ran targets ran"
