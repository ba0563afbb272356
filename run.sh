#!/usr/bin/env bash
# Installs what is missing, builds, and starts the station.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh
BUILD_DIR="${BUILD_DIR:-build}"
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}"
cmake --build "$BUILD_DIR" -j "$(nproc)"
if [ -x "$BUILD_DIR/bin/Vaskor" ]; then
  cd "$BUILD_DIR/bin"
  exec ./Vaskor "$@"
fi
echo "built; the station program ($BUILD_DIR/bin/Vaskor) is not part of the build yet"
