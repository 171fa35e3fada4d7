#!/usr/bin/env bash
# run.sh [options]: installs what is missing, builds, then starts Quavel.
# Without options it runs a server on the default port; with options they are
# passed on (so "run.sh --connect host" starts a client).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh build -DQUAVEL_BENCH=OFF
if [ $# -eq 0 ]; then
  exec build/src/app/quavel --server
fi
exec build/src/app/quavel "$@"
