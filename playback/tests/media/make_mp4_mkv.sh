#!/usr/bin/env bash
# Remakes the MP4 and Matroska recordings of this folder, each muxed by another program than ours:
# 2 s of 48 x 32 pictures at 25 per second (H.264 with B frames, a key frame every 25) and 8 kHz
# AAC that is silent but for a click on picture 10. The tests compare what the library plays with
# ffmpeg's own decode of each file. Needs ffmpeg, gst-launch-1.0 (mp4mux, qtdemux, h264parse,
# aacparse) and mkvtoolnix.
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

clip() # output seconds [options...]
{
    local out=$1 seconds=$2
    shift 2
    ffmpeg -y -v error -f lavfi -i testsrc=size=48x32:rate=25 \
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
ffmpeg -y -v error -f lavfi -i "aevalsrc=if(between(t\,0.4\,0.402)\,0.8\,0):s=8000:d=2" -c:a aac -ac 1 -b:a 8k sound_only.mp4

# A stream copy from 0.5 s: the video edit starts half a picture into picture 12.
clip "$work/long.mp4" 3
ffmpeg -y -v error -ss 0.5 -i "$work/long.mp4" -c copy cut_mid_picture.mp4
