#!/usr/bin/env bash
# Installs what is missing, builds, and starts the station; `./run.sh ferrin` starts the streaming
# server instead (RTSP on port 14988, recordings named from the folder run.sh was started in unless
# FERRIN_MEDIA_ROOT says otherwise).
set -euo pipefail
CALLER_DIR="$PWD"
cd "$(dirname "$0")"
scripts/deps.sh
BUILD_DIR="${BUILD_DIR:-build}"
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}"
cmake --build "$BUILD_DIR" -j "$(nproc)"
if [ "${1:-}" = "ferrin" ]; then
  shift
  FERRIN_BIN="$(cd "$BUILD_DIR/bin" && pwd)/Ferrin"
  export FERRIN_MEDIA_ROOT="${FERRIN_MEDIA_ROOT:-$CALLER_DIR}"
  cd "$CALLER_DIR"
  exec "$FERRIN_BIN" "$@"
fi
if [ -x "$BUILD_DIR/bin/Vaskor" ]; then
  cd "$BUILD_DIR/bin"
  exec ./Vaskor "$@"
fi
echo "built; the station program ($BUILD_DIR/bin/Vaskor) is not part of the build yet"
