#!/usr/bin/env bash
# Remakes the recordings in this folder. Needs ffmpeg (libx264, libx265, libvpx, libopus),
# gst-launch-1.0 (flvmux, mpegtsmux, mp4mux, qtdemux, h264parse, h265parse, aacparse), mkvtoolnix
# and python3.
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ff() { ffmpeg -hide_banner -v error -y "$@"; }

# ---- FLV, TS, H3c and Liyuan: 2 s of 64 x 48 pictures at 25 per second (a square that moves a step each
# picture, so that every picture differs), H.264 or H.265 with B frames; the FLV with AAC sound
# that is silent but for a click at 0.4 s (picture 10).
pictures="color=gray:s=64x48:r=25:d=2[bg];color=white:s=8x8:r=25:d=2[fg];[bg][fg]overlay=x='n':y='mod(n*3\,40)'"
click="aevalsrc=if(between(t\,0.4\,0.402)\,0.8\,0):s=16000:d=2"
h264_12="-c:v libx264 -pix_fmt yuv420p -preset medium -g 12 -keyint_min 12 -sc_threshold 0"
h264_25="-c:v libx264 -pix_fmt yuv420p -preset medium -g 25 -keyint_min 25 -sc_threshold 0"
h265_25="-c:v libx265 -pix_fmt yuv420p -x265-params log-level=none:bframes=3:keyint=25:min-keyint=25:scenecut=0"
sound="-c:a aac -b:a 16k -ac 1"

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

# The H3c block format of another camera maker, written around ffmpeg's H.264 (a key picture every
# 12, an access unit delimiter in front of each picture) by our own writer of makers' streams:
# each picture in two blocks, a sound block behind it.
ff -filter_complex "$pictures" $h264_12 -bsf:v h264_metadata=aud=insert -f h264 "$work/blocks.h264"
python3 ../../../testkit/makerstreams/makerstreams.py h3c "$work/blocks.h264" h264_blocks.h3c

# The Liyuan frames of a third maker, whose units our writer puts behind the maker's length bytes
# (the parser rewrites them): its recorders write sequence parameter sets of 12 bytes, so the
# baseline H.264 gets such sets (sps12.py: a VUI of display information fills them) and is kept
# beside the recording as what it carries.
ff -filter_complex "$pictures" -c:v libx264 -profile:v baseline -pix_fmt yuv420p -g 12 -keyint_min 12 -sc_threshold 0 \
  -bsf:v h264_metadata=aud=insert -f h264 "$work/baseline.h264"
python3 sps12.py "$work/baseline.h264" h264_units.h264
python3 ../../../testkit/makerstreams/makerstreams.py liyuan h264_units.h264 h264_units.liyuan

# ---- MP4 and Matroska: 2 s of 48 x 32 pictures at 25 per second (H.264 with B frames, a key
# frame every 25) and 8 kHz AAC that is silent but for a click on picture 10. The tests compare
# what the library plays with ffmpeg's own decode of each file.
clip() # output seconds [options...]: the clip's pictures and sound, H.264 and AAC unless options say otherwise
{
    local out=$1 seconds=$2
    shift 2
    ff -f lavfi -i testsrc=size=48x32:rate=25 \
        -f lavfi -i "aevalsrc=if(between(t\,0.4\,0.402)\,0.8\,0):s=8000:d=$seconds" -t "$seconds" \
        -c:v libx264 -crf 45 -pix_fmt yuv420p -preset ultrafast -bf 3 -g 25 -keyint_min 25 -sc_threshold 0 \
        -c:a aac -ac 1 -b:a 8k "$@" "$out"
}

# Fragmented MP4: every sample in moof/traf/trun, the moov's tables empty.
clip fragmented_ffmpeg.mp4 2 -movflags frag_keyframe+empty_moov
clip "$work/whole.mp4" 2
gst-launch-1.0 -q mp4mux name=mux fragment-duration=500 ! filesink location=fragmented_gst.mp4 \
    filesrc location="$work/whole.mp4" ! qtdemux name=demux \
    demux.video_0 ! queue ! h264parse ! mux. demux.audio_0 ! queue ! aacparse ! mux.

# Matroska whose frames are compressed: zlib on both tracks, and the video's common leading bytes
# stripped (header removal, which mkvmerge no longer writes).
clip "$work/source.mkv" 2
mkvmerge -q -o compressed_zlib.mkv --compression 0:zlib --compression 1:zlib "$work/source.mkv"
mkvmerge -q -o "$work/plain.mkv" "$work/source.mkv"
python3 strip_headers.py "$work/plain.mkv" compressed_stripped.mkv

# Sound only.
ff -f lavfi -i "aevalsrc=if(between(t\,0.4\,0.402)\,0.8\,0):s=8000:d=2" -c:a aac -ac 1 -b:a 8k sound_only.mp4

# A stream copy from 0.5 s: the video edit starts half a picture into picture 12.
clip "$work/long.mp4" 3
ff -ss 0.5 -i "$work/long.mp4" -c copy cut_mid_picture.mp4

# ---- Nothing the library plays: VP9 and Opus, in MP4 and in Matroska; the clip encrypted (cenc),
# its key 76a6c65c5ea762046bd749a2e632ccbb; 1 s of VP8 with WMA in ASF, and of Flash screen video
# with Nellymoser in FLV (the FLV's pictures as above).
vp9_opus="-c:v libvpx-vp9 -crf 50 -b:v 0 -c:a libopus -b:a 6k"
clip vp9_opus.mp4 2 $vp9_opus
clip vp9_opus.mkv 2 $vp9_opus
clip encrypted.mp4 2 -encryption_scheme cenc-aes-ctr -encryption_key 76a6c65c5ea762046bd749a2e632ccbb \
    -encryption_kid a7e61c373e219033c21091fa607bf3b8
clip vp8_wma.asf 1 -c:v libvpx -b:v 20k -c:a wmav2 -b:a 24k -packet_size 500
ff -filter_complex "$pictures" -f lavfi -i "$click" -t 1 -c:v flashsv -c:a nellymoser -ar 8000 -f flv flashsv_nellymoser.flv
