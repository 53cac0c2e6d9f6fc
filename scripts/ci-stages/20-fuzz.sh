#!/usr/bin/env bash
# Builds every libFuzzer target with clang (AddressSanitizer + UBSan) and runs
# each for a bounded time, starting from its seeds in fuzz/corpus/<name>/.
# New inputs go to a scratch folder, so the seeds in the tree stay as they are.
# ZRI_FUZZ_SECONDS (default 30, 10 on machines of fewer than 4 cores) sets the time per target, ZRI_FUZZ_BUILD the
# build folder (default build/fuzz).
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
BUILD=${ZRI_FUZZ_BUILD:-build/fuzz}
DEFAULT_FUZZ_SECONDS=30
if [ "$(nproc)" -lt 4 ]; then DEFAULT_FUZZ_SECONDS=10; fi
SECONDS_PER_TARGET=${ZRI_FUZZ_SECONDS:-$DEFAULT_FUZZ_SECONDS}

CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -G Ninja -DZRI_FUZZ=ON \
  -DZRI_BUILD_TESTS=OFF -DZRI_BUILD_TOOLS=OFF -DZRI_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD" --target zri_fuzzers -j "$(nproc)"

shopt -s nullglob
targets=("$BUILD"/fuzz/*-target)
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets were built" >&2
  exit 1
fi

export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for bin in "${targets[@]}"; do
  name=$(basename "$bin" -target)
  scratch=$(mktemp -d)
  corpora=("$scratch")
  if [ -d "fuzz/corpus/$name" ]; then corpora+=("fuzz/corpus/$name"); fi
  echo "fuzzing $name for ${SECONDS_PER_TARGET}s"
  status=0
  "$bin" -max_total_time="$SECONDS_PER_TARGET" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$scratch/" -print_final_stats=1 "${corpora[@]}" || status=$?
  if [ $status -ne 0 ]; then
    echo "fuzz target $name failed; inputs that break it:" >&2
    for f in "$scratch"/crash-* "$scratch"/leak-* "$scratch"/timeout-* "$scratch"/oom-*; do
      echo "  $f: $(od -An -tx1 -v "$f" | tr -d '\n' | head -c 600)" >&2
    done
    rm -rf "$scratch"
    exit $status
  fi
  rm -rf "$scratch"
done
