#!/bin/bash
# Media for the timeline snapshot tests, made by the ffmpeg tool into $1.
set -euo pipefail
out="$1"
mkdir -p "$out"
source "$(dirname "${BASH_SOURCE[0]}")/../support/slideshow_media.sh"
cd "$out"
red_picture red.png
counter_clip counter.mp4 3
# 1.5 s of counter video in a file whose sound lasts 6 s.
counter_clip short_video.mp4 1.5 -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=6" -c:a aac
# 7 s of intra-only counter video whose pictures from 2 s on are blanked out (their bytes
# zeroed in place): the decoder gets nothing from them.
ff -f lavfi -i "color=black:size=160x120:rate=10:duration=7,format=gray,geq=lum='8*N'" \
   -c:v mjpeg -q:v 3 -pix_fmt yuvj420p -f mov broken.mov
ffprobe -v error -select_streams v:0 -show_entries packet=pts_time,size,pos -of csv=p=0 broken.mov |
while IFS=, read -r pts size pos; do
    if awk -v t="$pts" 'BEGIN { exit !(t >= 2.0) }'; then
        dd if=/dev/zero of=broken.mov bs=1 seek="$pos" count="$size" conv=notrunc status=none
    fi
done
# 1920x1080: red 420 columns, green 1080, blue 420, under 200 white rows.
ff -f lavfi -i "color=red:size=420x1080" -f lavfi -i "color=lime:size=1080x1080" \
   -f lavfi -i "color=blue:size=420x1080" \
   -filter_complex "hstack=inputs=3,drawbox=x=0:y=0:w=1920:h=200:color=white:t=fill" -frames:v 1 wide.png
# 4 s of sound: a timeline that goes on after its last group.
ff -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=4" -ac 2 -c:a pcm_s16le tone.wav
# 160x80 in four unequal quarters (red 50x30, green 110x30 / blue 50x50, white 110x50),
# to tell how a picture is turned and scaled: a picture, a 1 s clip, and the clip shown
# turned a quarter clockwise (ffmpeg 5.1 writes the rotate tag as a display matrix, of
# -90 degrees here, only on a stream copy).
quarters="color=red:size=50x30:rate=10:duration=1[a];color=lime:size=110x30:rate=10:duration=1[b];"
quarters+="color=blue:size=50x50:rate=10:duration=1[c];color=white:size=110x50:rate=10:duration=1[d];"
quarters+="[a][b]hstack[top];[c][d]hstack[bottom];[top][bottom]vstack"
ff -f lavfi -i "$quarters" -frames:v 1 quarters.png
ff -f lavfi -i "$quarters" -c:v libx264 -preset ultrafast -qp 0 -pix_fmt yuv420p quarters.mp4
ff -i quarters.mp4 -c copy -metadata:s:v:0 rotate=270 quarters_turned.mp4
