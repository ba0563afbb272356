#!/usr/bin/env bash
# scripts/fuzz.sh TARGET MINUTES [CORPUS] [-- libFuzzer options...]
# Builds TARGET with clang, libFuzzer, ASan and UBSan (recovery off) in $BUILD_DIR (default
# build-fuzz) and fuzzes it for MINUTES. It starts from the target's seed corpus in the repository
# (or CORPUS) plus what earlier runs found, which is kept in $BUILD_DIR/fuzz/TARGET/corpus; crashes,
# time-outs and leaks are written to $BUILD_DIR/fuzz/TARGET/. A finding belongs, once mended, in
# the seed corpus, where the ordinary build replays it as a test.
#   FUZZ_TIMEOUT  seconds one input may take (default 10)
#   JOBS          build jobs (default and at most 4: the machine is shared)
set -euo pipefail
cd "$(dirname "$0")/.."
target="${1:?usage: scripts/fuzz.sh TARGET MINUTES [CORPUS] [-- libFuzzer options]}"
minutes="${2:-5}"
shift $(($# < 2 ? $# : 2))
seeds=""
if [ $# -gt 0 ] && [ "$1" != "--" ]; then seeds="$1"; shift; fi
if [ $# -gt 0 ] && [ "$1" = "--" ]; then shift; fi

BUILD_DIR="${BUILD_DIR:-build-fuzz}"
CC=clang CXX=clang++ cmake -S . -B "$BUILD_DIR" -DFUZZ=ON -DORVEX_BUILD_BENCH=OFF \
  -DSANITIZE=address,undefined -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
jobs="${JOBS:-4}"
[[ "$jobs" =~ ^[1-9][0-9]*$ ]] && [ "$jobs" -le 4 ] || jobs=4
cmake --build "$BUILD_DIR" -j "$jobs" --target "$target"

# The build writes where each fuzz program and its seed corpus are.
info="$BUILD_DIR/fuzz-targets/$target"
[ -f "$info" ] || { echo "fuzz.sh: $target is no fuzz target" >&2; exit 2; }
program=$(sed -n 1p "$info")
[ -n "$seeds" ] || seeds=$(sed -n 2p "$info")
# Absolute paths: some targets work in a folder of their own.
work="$(realpath -m "$BUILD_DIR/fuzz/$target")"
mkdir -p "$work/corpus"
dirs=("$work/corpus")
if [ -n "$seeds" ] && [ -d "$seeds" ]; then
  dirs+=("$seeds")
else
  echo "fuzz.sh: no seed corpus for $target, starting from $work/corpus only" >&2
fi

# New inputs go to the first folder only; the seed folder in the repository is read. The fuzzer
# runs in its own folder, where -jobs writes its fuzz-N.log files.
program="$(realpath "$program")"
for i in "${!dirs[@]}"; do dirs[$i]="$(realpath "${dirs[$i]}")"; done
cd "$work"
exec "$program" -max_total_time=$((minutes * 60)) -timeout="${FUZZ_TIMEOUT:-10}" \
  -artifact_prefix="$work/" -print_final_stats=1 "$@" "${dirs[@]}"
