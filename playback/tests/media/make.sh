#!/usr/bin/env bash
# Remakes the recordings in this folder, each muxed by another program than ours: 2 s of
# 64 x 48 pictures at 25 per second (a square that moves a step each picture, so that every
# picture differs), H.264 or H.265 with B frames, in FLV with AAC sound that is silent but for a
# click at 0.4 s (picture 10), or in a transport stream. Needs ffmpeg (libx264, libx265) and
# gst-launch-1.0 (flvmux, mpegtsmux, h264parse, h265parse, aacparse).
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

pictures="color=gray:s=64x48:r=25:d=2[bg];color=white:s=8x8:r=25:d=2[fg];[bg][fg]overlay=x='n':y='mod(n*3\,40)'"
click="aevalsrc=if(between(t\,0.4\,0.402)\,0.8\,0):s=16000:d=2"
h264_12="-c:v libx264 -pix_fmt yuv420p -preset medium -g 12 -keyint_min 12 -sc_threshold 0"
h264_25="-c:v libx264 -pix_fmt yuv420p -preset medium -g 25 -keyint_min 25 -sc_threshold 0"
h265_25="-c:v libx265 -pix_fmt yuv420p -x265-params log-level=none:bframes=3:keyint=25:min-keyint=25:scenecut=0"
sound="-c:a aac -b:a 16k -ac 1"
ff() { ffmpeg -hide_banner -v error -y "$@"; }

# FLV: a key picture every 12, AAC sound; written by ffmpeg itself, and by GStreamer's flvmux
# from ffmpeg's MP4 (its time stamps kept).
ff -filter_complex "$pictures" -f lavfi -i "$click" $h264_12 $sound -f flv h264_aac_ffmpeg.flv
ff -filter_complex "$pictures" -f lavfi -i "$click" $h264_12 $sound "$work/h264_aac.mp4"
gst-launch-1.0 -q filesrc location="$work/h264_aac.mp4" ! qtdemux name=d flvmux name=m ! filesink location=h264_aac_gst.flv \
  d.video_0 ! queue ! h264parse ! m. d.audio_0 ! queue ! aacparse ! m.

# Transport streams from GStreamer's mpegtsmux: a key picture every 25, the parameter sets only in
# front of the first (the parser takes them from the MP4's sample description and does not repeat
# them). Tables once a second keep the files small.
for codec in h264 h265; do
  opts=h264_25; [ "$codec" = h265 ] && opts=h265_25
  ff -filter_complex "$pictures" ${!opts} "$work/$codec.mp4"
  gst-launch-1.0 -q filesrc location="$work/$codec.mp4" ! qtdemux ! ${codec}parse ! \
    mpegtsmux pat-interval=90000 pmt-interval=90000 ! filesink location=${codec}_sets_once_gst.ts
done
