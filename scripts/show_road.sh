#!/usr/bin/env bash
# Shows the station's main road to a person, from a build tree: a recorder with four kinds of
# recordings is plugged on the fake USB bus, the station (the real program) collects them with
# its tile's progress, files them, sends them to the cloud store, finds them on its file page
# by officer, shows their thumbnails, plays a video and pages through the pictures; the
# simulator it starts serves one of them to a platform; a recorder pulled out half way
# through a file is collected once and whole after it is put back.
#
#   scripts/show_road.sh [BUILD_DIR] [OUT_DIR]
#
# BUILD_DIR defaults to ./build, OUT_DIR to a new folder under /tmp. With DISPLAY set, the
# station's window opens on that screen and each click waits STEP_MS (default 1500) so the
# road can be followed; without it the road runs on a virtual screen of 1920x1080. Either way
# the screen is photographed at each stage into OUT_DIR/shots, and what the station left behind
# is shown at the end with outside tools (sqlite3, md5sum).
set -euo pipefail

build=${1:-build}
out=${2:-$(mktemp -d /tmp/vaskor-road-XXXXXX)}
tests="$build/bin/station_road_tests"
if [[ ! -x "$tests" ]]; then
  echo "no $tests: build it first (cmake --build $build --target station_road_tests)" >&2
  exit 1
fi
for tool in Xvfb xdotool import sqlite3 ffmpeg md5sum; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/deps.sh installs it)" >&2; exit 1; }
done
mkdir -p "$out/shots"

export VK_SHOTS_DIR="$out/shots" VK_ROAD_KEEP="$out" TZ=UTC QT_QPA_PLATFORM=offscreen
if [[ -n "${DISPLAY:-}" ]]; then
  export VK_ROAD_DISPLAY="$DISPLAY" VK_ROAD_STEP_MS="${STEP_MS:-1500}"
  echo "The station opens on $DISPLAY: watch its window."
fi

step() { printf '\n== %s\n' "$*"; }

run() {
  local filter=$1 log="$out/$2.log"
  "$tests" --gtest_filter="$filter" >"$log" 2>&1 || { echo "FAILED: see $log" >&2; tail -40 "$log" >&2; exit 1; }
  sed -n 's/^road folder: //p' "$log" | tail -1
}

step "Collection, the file page and the player, driven with the mouse"
screen=$(run 'StationScreen.*' screen)
echo "Photographs:"
ls -1 "$out/shots"/*.png | sed 's/^/  /'

step "What the station recorded (sqlite3 on its Records table)"
sqlite3 -header -column "$screen/prog/RecordInfo.sqlite" \
  "select FileName, RecordType, FileSize, StartTime, DevSeriel, PoliceName, ChannelID from Records order by FileName;"

step "Every saved file is the camera's, byte for byte (md5sum)"
i=0
while IFS='|' read -r path name; do
  saved=$(md5sum <"$path" | cut -d' ' -f1)
  printf '  %-20s %s  %s\n' "$name" "$saved" "$path"
done < <(sqlite3 "$screen/prog/RecordInfo.sqlite" "select FilePath, FileName from Records where DevSeriel <> 'OTHER1' order by FileName;")
echo "  the camera's files:"
for f in "$screen"/media/[0-9]*; do printf '  %-20s %s\n' "$(basename "$f")" "$(md5sum <"$f" | cut -d' ' -f1)"; done

step "Pulled out half way through a file and put back"
unplug=$(run 'StationRoad.Unplugged*' unplug)
echo "  the recorder's own account of it:"
sed 's/^/    /' "$unplug/usbevents.txt"
echo "  rows per file (one each):"
sqlite3 "$unplug/prog/RecordInfo.sqlite" "select '    ' || FileName || ': ' || count(*) from Records group by FileName;"

step "Sent to the cloud store, and found and downloaded by the platform through the simulator"
run 'StationUpload.EveryCollectedFileReachesTheCloudStoreWhole:StationSimulator.*' send >/dev/null
grep -E '^\[ +(OK|FAILED) +\]' "$out/send.log" | sed 's/^/  /'

printf '\nAll of it is under %s (logs, photographs, the station folders).\n' "$out"
