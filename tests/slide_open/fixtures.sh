#!/bin/bash
# Media for the open, close and release tests, made by the ffmpeg tool into $1.
set -euo pipefail
out="$1"
mkdir -p "$out"
cd "$out"
ff() { ffmpeg -y -hide_banner -loglevel error -nostdin "$@"; }
# Frame n of the counter clip has luma 4n everywhere (10 frames a second, a key
# frame every 2.5 s), so a decoded frame tells its own index.
ff -f lavfi -i "color=black:size=160x120:rate=10:duration=6,format=gray,geq=lum='4*N'" \
   -c:v mpeg4 -q:v 1 -g 25 -pix_fmt yuv420p counter.mp4
ff -f lavfi -i "testsrc2=size=64x48:rate=1" -frames:v 1 still.png
printf "not a video at all, just some bytes" > garbage.mp4
ff -f lavfi -i "testsrc2=size=40x30:rate=10:duration=0.5" -plays 0 -f apng anim.apng
ff -f lavfi -i "testsrc2=size=40x30:rate=10:duration=1" -c:v libwebp_anim -loop 0 anim.webp
# Pictures larger than an export's frame: a smooth pattern (testsrc2 enlarged) as a
# JPEG of 4000x3000 and of 100 megapixels and as a PNG of 1600x1200; and a PNG whose
# left half is black and right half white.
ff -f lavfi -i "testsrc2=size=320x240" -frames:v 1 -vf "scale=4000:3000:flags=bicubic" -q:v 3 pattern4000.jpg
ff -f lavfi -i "testsrc2=size=320x240" -frames:v 1 -vf "scale=11600:8700:flags=bicubic" -q:v 3 pattern100mp.jpg
ff -f lavfi -i "testsrc2=size=320x240" -frames:v 1 -vf "scale=1600:1200:flags=bicubic" pattern1600.png
ff -f lavfi -i "color=black:size=640x960" -f lavfi -i "color=white:size=640x960" -frames:v 1 \
   -filter_complex hstack halves.png
