#!/usr/bin/env bash
# Builds the library with ThreadSanitizer (build/tsan) and runs the end-to-end
# and fault tests under it; any report fails the stage.
# ZRI_TSAN_BUILD sets the build folder; ZRI_TSAN_EXCLUDE a ctest -E pattern of
# tests left out (default: none).
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
BUILD=${ZRI_TSAN_BUILD:-build/tsan}

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DZRI_TSAN=ON -DZRI_BUILD_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZRI_TEST_DIRS="e2e;faults" >/dev/null
cmake --build "$BUILD" -j "$(nproc)"

# The seeded fault run still meets two known races in the library (a failed
# send closes the socket that the receive thread reads; a re-login rewrites
# the match values that a waiting request reads); it runs here again once
# they are mended. Every other test must pass without a report.
EXCLUDE=${ZRI_TSAN_EXCLUDE-}
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
cd "$BUILD"
if [ -n "$EXCLUDE" ]; then
  ctest --output-on-failure -j "$(nproc)" --timeout 300 -E "$EXCLUDE"
else
  ctest --output-on-failure -j "$(nproc)" --timeout 300
fi
