#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite: the normal build, then the
# same suite with AddressSanitizer + UndefinedBehaviorSanitizer.
# then the further stages of scripts/ci-stages/ (fuzzing, ThreadSanitizer,
# the Python package, the Windows build under Wine).
# Usage: scripts/test.sh [--quick]   (--quick: normal build only)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
JOBS=$(nproc)

bash scripts/deps.sh

run_suite() {
  local dir=$1; shift
  cmake -S "$ROOT" -B "$dir" -G Ninja -DZRI_BUILD_BENCH=ON "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
  (cd "$dir" && ctest --output-on-failure -j "$JOBS" --timeout 300)
}

timed() {
  local name=$1; shift
  local start=$SECONDS
  echo "== $name"
  "$@"
  echo "== $name: $((SECONDS - start)) s"
}

timed "normal build" run_suite build/test

if [ "${1:-}" != "--quick" ]; then
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    timed "AddressSanitizer + UndefinedBehaviorSanitizer" \
    run_suite build/asan -DZRI_SANITIZE=ON -DZRI_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
  # Further stages (fuzzing, ThreadSanitizer, the Windows build under Wine),
  # one script each, run in name order.
  for stage in scripts/ci-stages/*.sh; do
    [ -e "$stage" ] || continue
    timed "stage $(basename "$stage" .sh)" bash "$stage"
  done
fi
echo "== all tests passed"
