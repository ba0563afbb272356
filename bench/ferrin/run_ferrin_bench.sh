#!/usr/bin/env bash
# Ferrin against gst-rtsp-server under N RTP/TCP clients of one 4 Mb/s H.264 stream, side by side in
# one run, after a build (BUILD_DIR, default build/):
#
#   bench/ferrin/run_ferrin_bench.sh [CLIENTS] [SECONDS] [ROUNDS]      (defaults 1000 20 3)
#
# Both servers serve the same pictures (a 120-s 1280x720 25-fps x264 stream at 4 Mb/s): Ferrin as a
# recording, each client playing it from the start, and as a live channel looping that recording
# (FERRIN_LIVE_LOOP: one source shared by its sessions, frames packetised once); gst-rtsp-server from
# an MP4 of the same stream, once shared (one pipeline for all clients, the counterpart of the live
# channel) and once unshared (a pipeline per client, the counterpart of the recording). A live source
# takes at most 256 sessions; clients beyond them are refused. Our load client (rtsp_load) judges every client: held = still playing, no RTP
# sequence gap in the window and at least 90 % of the bitrate; the server's CPU time in the window
# comes from /proc. Rounds alternate the servers; the figures are per round and their median.
set -euo pipefail
CLIENTS="${1:-1000}"
SECONDS_WINDOW="${2:-20}"
ROUNDS="${3:-3}"
SRC="$(cd "$(dirname "$(readlink -f "$0")")" && pwd)"
BIN="$(cd "${BUILD_DIR:-$SRC/../../build}/bin" && pwd)"
WORK="${FERRIN_BENCH_DIR:-/tmp/ferrin-bench}"
mkdir -p "$WORK/rec"
cd "$WORK"

if [ ! -s clip.h264 ]; then
  ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc2=size=1280x720:rate=25 -t 120 \
    -vf noise=alls=12:allf=t -c:v libx264 -preset veryfast -b:v 4M -maxrate 4.4M -bufsize 2M -g 50 -bf 0 \
    -x264-params aud=1 -f h264 clip.h264
fi
[ -s rec/clip.dav ] || "$BIN/make_recording" clip.h264 rec/clip.dav 1280 720 25 > /dev/null
[ -s clip.mp4 ] || ffmpeg -hide_banner -loglevel error -nostdin -y -r 25 -f h264 -i clip.h264 -c copy clip.mp4
KBPS=$(( $(stat -c %s clip.h264) * 8 / 120 / 1000 ))
echo "stream: $KBPS kb/s, clients: $CLIENTS, window: ${SECONDS_WINDOW}s, rounds: $ROUNDS"

ulimit -n 65536 2>/dev/null || true
PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

wait_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "server on port $1 did not start" >&2
  return 1
}

# run NAME PORT URL COMMAND...: one server, one load run, the server stopped afterwards.
run() {
  local name="$1" port="$2" url="$3"
  shift 3
  "$@" > "$WORK/$name.log" 2>&1 &
  local pid=$!
  PIDS+=("$pid")
  wait_port "$port"
  local line
  line=$("$BIN/rtsp_load" --url "$url" --clients "$CLIENTS" --seconds "$SECONDS_WINDOW" --kbps "$KBPS" \
    --pid "$pid" --ramp 300 --ramp-seconds 90)
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  echo "$name $line" | tee -a "$WORK/results.txt"
}

: > "$WORK/results.txt"
for round in $(seq "$ROUNDS"); do
  echo "round $round"
  run ferrin 15990 rtsp://127.0.0.1:15990/rec/clip.dav env FERRIN_RTSP_AUTH=none FERRIN_RTSP_OVER_HTTP_AUTH=none \
    FERRIN_ONVIF_AUTH=none FERRIN_RTSP_PORT=15990 FERRIN_MAX_CONNECTIONS=$((CLIENTS + 100)) FERRIN_MEDIA_ROOT="$WORK" \
    "$BIN/Ferrin"
  run ferrin-live 15993 "rtsp://127.0.0.1:15993/cam/realmonitor?channel=1&subtype=0" env FERRIN_RTSP_AUTH=none \
    FERRIN_RTSP_OVER_HTTP_AUTH=none FERRIN_ONVIF_AUTH=none FERRIN_RTSP_PORT=15993 FERRIN_MAX_CONNECTIONS=$((CLIENTS + 100)) \
    FERRIN_MEDIA_ROOT="$WORK" FERRIN_LIVE_LOOP="$WORK/rec/clip.dav" "$BIN/Ferrin"
  run gst-shared 15991 rtsp://127.0.0.1:15991/clip /usr/bin/python3 "$SRC/gst_rtsp_file_server.py" 15991 "$WORK/clip.mp4" shared 8
  run gst-unshared 15992 rtsp://127.0.0.1:15992/clip /usr/bin/python3 "$SRC/gst_rtsp_file_server.py" 15992 "$WORK/clip.mp4" unshared 8
done

# Medians per server and the ratios against Ferrin.
/usr/bin/python3 - "$WORK/results.txt" <<'EOF'
import re, statistics, sys
rows = {}
for line in open(sys.argv[1]):
    name, rest = line.split(" ", 1)
    kv = dict(re.findall(r'(\w+)=("[^"]*"|\S+)', rest))
    rows.setdefault(name, []).append(kv)
med = {}
for name, runs in rows.items():
    held = statistics.median(int(r["held"]) for r in runs)
    cpu = statistics.median(float(r["cpu_ms_per_stream_s"]) for r in runs)
    rss = statistics.median(int(r["server_peak_rss_kb"]) for r in runs)
    med[name] = (held, cpu, rss)
    print("%-13s held %6.0f of %s   CPU per stream %.3f ms/s   peak RSS %d MiB" % (name, held, runs[0]["clients"], cpu, rss // 1024))
def ratio(a, b):
    if a not in med or b not in med:
        return
    (ha, ca, _), (hb, cb, _) = med[a], med[b]
    print("%-12s / %-13s held ratio %.2f   CPU-per-stream ratio %.2f" % (a, b, ha / hb if hb else float("inf"), ca / cb if cb else float("inf")))
ratio("ferrin", "gst-unshared")
ratio("ferrin", "gst-shared")
ratio("ferrin-live", "gst-shared")
EOF
