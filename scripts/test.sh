#!/usr/bin/env bash
# test.sh: installs what is missing, builds, runs every test, then again under
# AddressSanitizer + UndefinedBehaviorSanitizer, then the fuzzers for a bounded time.
# Every stage runs even when an earlier one failed; the exit status is 1 if any did.
# QUAVEL_JOBS caps the compile jobs, QUAVEL_FUZZ_SECONDS the time per fuzz target.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh || exit 1
export QT_QPA_PLATFORM=offscreen
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8

failed=()
stage() {
  local name=$1; shift
  if ! "$@"; then
    echo "== FAILED: $name"
    failed+=("$name")
  fi
}

echo "== build and test"
stage build scripts/build.sh build
stage tests ctest --test-dir build --output-on-failure -j"$jobs" --timeout 600

echo "== build and test under ASan + UBSan"
stage "sanitizer build" scripts/build.sh build-asan -DQUAVEL_SANITIZE=ON -DQUAVEL_BENCH=OFF
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
stage "sanitizer tests" ctest --test-dir build-asan --output-on-failure -j"$jobs" --timeout 900
unset ASAN_OPTIONS UBSAN_OPTIONS

echo "== fuzz"
stage "fuzz build" scripts/build.sh build-fuzz -DQUAVEL_FUZZ=ON -DQUAVEL_GUI=OFF -DQUAVEL_BENCH=OFF \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
stage fuzz scripts/fuzz.sh build-fuzz "${QUAVEL_FUZZ_SECONDS:-20}"

if [ ${#failed[@]} -gt 0 ]; then
  printf '== failed stages:'; printf ' [%s]' "${failed[@]}"; echo
  exit 1
fi
echo "== all stages passed"
