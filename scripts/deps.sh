#!/usr/bin/env bash
# The one list of Debian packages the build, the tests and the benchmarks need.
# Idempotent: installs only what is missing, running `apt-get update` once first.
set -euo pipefail

PACKAGES=(
  # toolchain and test frameworks
  build-essential cmake pkg-config ccache g++ clang libclang-rt-14-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  python3
  # station (Qt 5 Widgets, Sql with the SQLite driver, Xml, Test)
  qtbase5-dev qtbase5-dev-tools libqt5sql5-sqlite
  # Qt's own texts (file choosers, message box buttons) in Chinese
  qttranslations5-l10n
  xvfb xauth imagemagick sqlite3 fonts-wqy-microhei
  # tests: the SQLite file layer that shows what a power cut would leave of the databases
  libsqlite3-dev
  # the condensed face for station labels wider than their box
  fonts-dejavu-extra
  # the road test and demonstration drive the station's window with real input events
  xdotool
  # stream parser: zlib-compressed Matroska tracks
  zlib1g-dev
  # media: codecs, outside checks
  ffmpeg libavcodec-dev libavformat-dev libavutil-dev libswscale-dev libswresample-dev
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  # RTSP client tests and the streaming server benchmark (bench/ferrin): a GStreamer RTSP server
  # driven from python (h264parse is in plugins-bad)
  python3-gi gir1.2-gst-rtsp-server-1.0 gstreamer1.0-plugins-bad
  libx264-dev libx265-dev libfaad-dev mkvtoolnix tshark
  # audio output
  libasound2-dev
  # camera links
  libusb-dev adb
  # network device SDK stand-in (fake cameras, JSON remote calls)
  libjsoncpp-dev
  # platform client
  libcpprest-dev libssl-dev openssl
  # device simulator: JSON-RPC bodies; streaming server: configuration trees
  libjsoncpp-dev
  # recorder disk tests: partition tables of sparse images (sfdisk)
  fdisk
  # multicast tests: a network namespace of their own (ip netns)
  iproute2
  # cloud client: erasure coding (ISA-L runs the helper's kernels), loopback benchmark
  libjerasure-dev libgf-complete-dev libisal-dev iperf3
  # the network framework's benchmark peer (bench/netframework, Boost.Asio, header only)
  libboost-dev
  # whole-process benchmarks against command-line peers (bench/run_peers.sh)
  hyperfine time
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
