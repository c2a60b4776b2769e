#!/bin/bash
# Media for the frame-for-frame tests, made by the ffmpeg tool into $1.
set -euo pipefail
out="$1"
mkdir -p "$out"
source "$(dirname "${BASH_SOURCE[0]}")/../support/slideshow_media.sh"
cd "$out"
# The counter pattern (tests/support/frame_pattern.h): 160x120 at 25 fps for 6 s; the top
# half shows the frame number in binary as eight stripes of 20 pixels (stripe i bright
# when bit i is set), the bottom half is grey with a bright 20x20 square in its
# bottom-left corner, so that a turned or mirrored picture tells which way it went.
pattern="color=black:size=160x120:rate=25:duration=6,format=gray,geq=lum='if(lt(Y\,60)\,if(bitand(N\,pow(2\,floor(X/20)))\,235\,16)\,if(lt(X\,20)*gte(Y\,100)\,235\,128))'"
# H.264 with B-frames and a key frame every 16 frames, in MP4 (an edit list hides the
# B-frame delay).
ff -f lavfi -i "$pattern" -c:v libx264 -preset fast -crf 16 -g 16 -keyint_min 16 -sc_threshold 0 -bf 2 \
   -pix_fmt yuv420p counter16.mp4
# MPEG-4 part 2 with a single key frame, in Matroska.
ff -f lavfi -i "$pattern" -c:v mpeg4 -q:v 2 -g 1000 -bf 0 -pix_fmt yuv420p counter1.mkv
# The same pattern as an animated PNG of 2 s at 10 frames a second (".png": read by the
# engine's own APNG reader).
ff -f lavfi -i "${pattern/rate=25:duration=6/rate=10:duration=2}" -pix_fmt rgba -plays 0 -f apng counter10.png
# A picture of four quarters: blue top left, red top right, green bottom left, white
# bottom right.
ff -f lavfi -i "color=blue:size=80x60" -f lavfi -i "color=red:size=80x60" -f lavfi -i "color=green:size=80x60" \
   -f lavfi -i "color=white:size=80x60" \
   -filter_complex "[0][1]hstack[t];[2][3]hstack[b];[t][b]vstack,format=rgb24" -frames:v 1 quad.png
# The same animation as a lossless animated WebP (read through the WebP library).
ff -f lavfi -i "${pattern/rate=25:duration=6/rate=10:duration=2}" -c:v libwebp_anim -lossless 1 -loop 0 counter10.webp
