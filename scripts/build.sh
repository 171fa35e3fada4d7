#!/usr/bin/env bash
# build.sh DIR [cmake options...]: configures and builds into DIR.
# QUAVEL_JOBS limits the parallel compile jobs (default: one per core).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1; shift
cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
cmake --build "$dir" -j"${QUAVEL_JOBS:-$(nproc)}"
