#!/usr/bin/env bash
# scripts/fuzz.sh TARGET MINUTES: builds TARGET with clang and libFuzzer and fuzzes it,
# starting from and adding to the target's corpus folder (given as the third argument,
# or found as <module>/tests/fuzz/<TARGET> ... by the target's ctest entry).
set -euo pipefail
cd "$(dirname "$0")/.."
target="${1:?target}"; minutes="${2:-5}"; corpus="${3:-}"
BUILD_DIR=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$BUILD_DIR" -DFUZZ=ON -DORVEX_BUILD_BENCH=OFF \
  -DSANITIZE=address,undefined -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)" --target "$target"
if [ -z "$corpus" ]; then
  corpus=$(grep -rhoE "${target}_corpus\" \"[^\"]*\" \"[^\"]*\"" build/ 2>/dev/null | head -1 | awk -F'"' '{print $4}' || true)
fi
mkdir -p "${corpus:-fuzz-corpus-$target}"
exec "$BUILD_DIR/bin/$target" -max_total_time=$((minutes * 60)) "${corpus:-fuzz-corpus-$target}"
