#!/usr/bin/env bash
# Builds the library with ThreadSanitizer (build/tsan), runs the end-to-end,
# fault and support (queues, threads, waits) tests under it, then a soak run of requests, pushes and link
# faults (a re-login every few hundred milliseconds); any report fails the
# stage.
# ZRI_TSAN_BUILD sets the build folder; ZRI_TSAN_EXCLUDE a ctest -E pattern of
# tests left out (default: none); ZRI_TSAN_SOAK_SECONDS the soak's length
# (default 60, 0 leaves it out).
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
BUILD=${ZRI_TSAN_BUILD:-build/tsan}
SOAK_SECONDS=${ZRI_TSAN_SOAK_SECONDS:-60}

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DZRI_TSAN=ON -DZRI_BUILD_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZRI_TEST_DIRS="e2e;faults;support" >/dev/null
cmake --build "$BUILD" -j "$(nproc)"

EXCLUDE=${ZRI_TSAN_EXCLUDE-}
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
(
  cd "$BUILD"
  if [ -n "$EXCLUDE" ]; then
    ctest --output-on-failure -j "$(nproc)" --timeout 300 -E "$EXCLUDE"
  else
    ctest --output-on-failure -j "$(nproc)" --timeout 300
  fi
)

# Requests, a push fetcher and a fault every 300 ms for a minute: races
# between a host's send and the receive thread's re-login show up here.
if [ "$SOAK_SECONDS" -gt 0 ]; then
  SOAK="$ROOT/$BUILD/tools/soak/zri-soak"
  WORK=$(mktemp -d)
  trap 'rm -rf "$WORK"' EXIT
  (cd "$WORK" && timeout $((SOAK_SECONDS + 120)) "$SOAK" --seconds "$SOAK_SECONDS" --fault-every 300 --no-memory-check)
fi
