#!/bin/bash
# Small well-formed pictures and clips, red in their top-left corner, made by the ffmpeg tool
# into $1; the tests change what their headers claim. And a real 100-megapixel photo
# (plain blue), which must still load.
set -euo pipefail
out="$1"
mkdir -p "$out"
cd "$out"
ff() { ffmpeg -y -hide_banner -loglevel error -nostdin "$@"; }
R="color=red:size=64x64:rate=10"
ff -f lavfi -i "$R" -frames:v 1 -pix_fmt yuvj420p red.jpg
ff -f lavfi -i "$R" -frames:v 1 -pix_fmt rgb24 red.png
# Animations: red, with a blue square that moves (frames differ, the top-left stays red).
M="$R:duration=0.3,drawbox=x=24+t*40:y=24:w=8:h=8:color=blue:t=fill"
ff -f lavfi -i "$M" -plays 0 -f apng anim.apng
ff -f lavfi -i "$R" -frames:v 1 -c:v libwebp -lossless 1 red_lossless.webp
ff -f lavfi -i "$R" -frames:v 1 -c:v libwebp red_lossy.webp
ff -f lavfi -i "$M" -c:v libwebp_anim -loop 0 anim.webp
ff -f lavfi -i "$R" -frames:v 1 red.gif
ff -f lavfi -i "$R:duration=0.5" -c:v mjpeg -pix_fmt yuvj420p red_mjpeg.avi
ff -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=2" -c:a aac tone.aac
ff -f lavfi -i "color=0x3366cc:size=11600x8700" -frames:v 1 -q:v 8 -pix_fmt yuvj420p photo100mp.jpg
ff -f lavfi -i "color=0x3366cc:size=8000x8000" -frames:v 1 -pix_fmt rgb24 plain8000.png
ff -f lavfi -i "color=0x3366cc:size=6000x6000" -frames:v 1 -c:v libwebp -lossless 1 -compression_level 0 plain6000.webp
