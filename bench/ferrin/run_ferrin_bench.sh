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
#
# FERRIN_BEFORE=path/to/an/older/Ferrin adds that program's runs beside ours in every round
# (ferrin-before, ferrin-live-before), to compare a change with the code before it in one run.
# FERRIN_BENCH_SERVERS picks the runs (default: all of ferrin ferrin-live gst-shared gst-unshared
# and, with FERRIN_BEFORE, ferrin-before ferrin-live-before). The load average is printed with each run.
# The servers listen on FERRIN_BENCH_PORT (default 15990) and the five ports after it. Before its
# clients connect, each server is measured at rest for FERRIN_BENCH_IDLE seconds (default 5): its
# CPU and its threads' context switches per second; the switches in the window are reported too.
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

# The machine's steal and all processor ticks, from /proc/stat's "cpu" line.
ticks() { awk '/^cpu /{print $9, $2+$3+$4+$5+$6+$7+$8+$9}' /proc/stat; }

# run NAME PORT URL COMMAND...: one server, one load run, the server stopped afterwards.
run() {
  local name="$1" port="$2" url="$3"
  shift 3
  "$@" > "$WORK/$name.log" 2>&1 &
  local pid=$!
  PIDS+=("$pid")
  wait_port "$port"
  local line detail=()
  [ -n "${FERRIN_BENCH_DETAIL:-}" ] && detail=(--detail "$WORK/$name.$round.clients")
  local t0
  t0=$(ticks)
  line=$("$BIN/rtsp_load" --url "$url" --clients "$CLIENTS" --seconds "$SECONDS_WINDOW" --kbps "$KBPS" \
    --pid "$pid" --ramp 300 --ramp-seconds 90 --idle-seconds "${FERRIN_BENCH_IDLE:-5}" "${detail[@]}")
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  local steal
  steal=$(echo "$t0 $(ticks)" | awk '{d = $4 - $2; printf "%.1f", (d > 0 ? 100 * ($3 - $1) / d : -1)}')
  echo "$name $line load=\"$(cut -d' ' -f1-3 /proc/loadavg)\" steal_pct=$steal" | tee -a "$WORK/results.txt"
}

BEFORE="${FERRIN_BEFORE:-}"
DEFAULT_SERVERS="ferrin ferrin-live gst-shared gst-unshared"
[ -n "$BEFORE" ] && DEFAULT_SERVERS="ferrin-before ferrin ferrin-live-before ferrin-live gst-shared gst-unshared"
SERVERS="${FERRIN_BENCH_SERVERS:-$DEFAULT_SERVERS}"
FERRIN_ENV=(env FERRIN_RTSP_AUTH=none FERRIN_RTSP_OVER_HTTP_AUTH=none FERRIN_ONVIF_AUTH=none
  FERRIN_MAX_CONNECTIONS=$((CLIENTS + 100)) FERRIN_MEDIA_ROOT="$WORK")
LIVE_URL="cam/realmonitor?channel=1&subtype=0"
P0="${FERRIN_BENCH_PORT:-15990}"
P_REC=$P0 P_SHARED=$((P0 + 1)) P_UNSHARED=$((P0 + 2)) P_LIVE=$((P0 + 3)) P_REC_BEFORE=$((P0 + 4)) P_LIVE_BEFORE=$((P0 + 5))

: > "$WORK/results.txt"
for round in $(seq "$ROUNDS"); do
  echo "round $round"
  for server in $SERVERS; do
    case "$server" in
    ferrin) run ferrin $P_REC rtsp://127.0.0.1:$P_REC/rec/clip.dav "${FERRIN_ENV[@]}" FERRIN_RTSP_PORT=$P_REC "$BIN/Ferrin" ;;
    ferrin-before) run ferrin-before $P_REC_BEFORE rtsp://127.0.0.1:$P_REC_BEFORE/rec/clip.dav "${FERRIN_ENV[@]}" FERRIN_RTSP_PORT=$P_REC_BEFORE "$BEFORE" ;;
    ferrin-live) run ferrin-live $P_LIVE "rtsp://127.0.0.1:$P_LIVE/$LIVE_URL" "${FERRIN_ENV[@]}" FERRIN_RTSP_PORT=$P_LIVE \
      FERRIN_LIVE_LOOP="$WORK/rec/clip.dav" "$BIN/Ferrin" ;;
    ferrin-live-before) run ferrin-live-before $P_LIVE_BEFORE "rtsp://127.0.0.1:$P_LIVE_BEFORE/$LIVE_URL" "${FERRIN_ENV[@]}" \
      FERRIN_RTSP_PORT=$P_LIVE_BEFORE FERRIN_LIVE_LOOP="$WORK/rec/clip.dav" "$BEFORE" ;;
    gst-shared) run gst-shared $P_SHARED rtsp://127.0.0.1:$P_SHARED/clip /usr/bin/python3 "$SRC/gst_rtsp_file_server.py" $P_SHARED "$WORK/clip.mp4" shared 8 ;;
    gst-unshared) run gst-unshared $P_UNSHARED rtsp://127.0.0.1:$P_UNSHARED/clip /usr/bin/python3 "$SRC/gst_rtsp_file_server.py" $P_UNSHARED "$WORK/clip.mp4" unshared 8 ;;
    *) echo "unknown server $server" >&2; exit 2 ;;
    esac
  done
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
    cpus = sorted(float(r["cpu_ms_per_stream_s"]) for r in runs)
    helds = sorted(int(r["held"]) for r in runs)
    print("%-18s held %6.0f of %s (min %d max %d)   CPU per stream %.3f ms/s (min %.3f max %.3f)   peak RSS %d MiB" %
          (name, held, runs[0]["clients"], helds[0], helds[-1], cpu, cpus[0], cpus[-1], rss // 1024))
    def spread(key):
        v = sorted(float(r.get(key, "nan")) for r in runs)
        return "%.1f (min %.1f max %.1f)" % (statistics.median(v), v[0], v[-1])
    print("%-18s switches/s %s   at rest: CPU %% %s, switches/s %s" %
          ("", spread("csw_per_s"), spread("idle_cpu_pct"), spread("idle_csw_per_s")))
def ratio(a, b):
    if a not in med or b not in med:
        return
    (ha, ca, _), (hb, cb, _) = med[a], med[b]
    print("%-18s / %-13s held ratio %.2f   CPU-per-stream ratio %.2f" % (a, b, ha / hb if hb else float("inf"), ca / cb if cb else float("inf")))
for a in ("ferrin", "ferrin-before"):
    ratio(a, "gst-unshared")
    ratio(a, "gst-shared")
for a in ("ferrin-live", "ferrin-live-before"):
    ratio(a, "gst-shared")
ratio("ferrin", "ferrin-before")
ratio("ferrin-live", "ferrin-live-before")
EOF
