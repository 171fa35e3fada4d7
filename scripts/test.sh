#!/usr/bin/env bash
# test.sh: installs what is missing, builds, runs every test, then again under
# AddressSanitizer + UndefinedBehaviorSanitizer, then the fuzzers for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/deps.sh
export QT_QPA_PLATFORM=offscreen
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8

echo "== build and test"
scripts/build.sh build
ctest --test-dir build --output-on-failure -j"$jobs" --timeout 600

echo "== build and test under ASan + UBSan"
scripts/build.sh build-asan -DQUAVEL_SANITIZE=ON -DQUAVEL_BENCH=OFF
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs" --timeout 900

echo "== fuzz"
scripts/build.sh build-fuzz -DQUAVEL_FUZZ=ON -DQUAVEL_GUI=OFF -DQUAVEL_BENCH=OFF \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
scripts/fuzz.sh build-fuzz "${QUAVEL_FUZZ_SECONDS:-20}"
