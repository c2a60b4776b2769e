#!/bin/bash
# A short video for the project tests, made by the ffmpeg tool.
set -euo pipefail
out="$1"
mkdir -p "$out"
ffmpeg -y -hide_banner -loglevel error -f lavfi -i "testsrc2=s=160x120:r=25:d=2" \
  -c:v mpeg4 -g 25 -pix_fmt yuv420p "$out/clip.mp4"
ffmpeg -y -hide_banner -loglevel error -f lavfi -i "testsrc2=s=64x48:r=10:d=0.5" \
  -f apng -plays 0 "$out/anim.png"
# Media for the media-list tests: pictures, animated pictures and streams.
ff() { ffmpeg -y -hide_banner -loglevel error -nostdin "$@"; }
ff -f lavfi -i "testsrc2=size=96x64:rate=1" -frames:v 1 "$out/still.png"
ff -f lavfi -i "testsrc2=size=96x64:rate=1" -frames:v 1 "$out/still.jpg"
ff -f lavfi -i "testsrc2=size=96x64:rate=1" -frames:v 1 -pix_fmt bgr24 "$out/still.bmp"
cp "$out/still.png" "$out/photo.JPG.png"
cp "$out/still.png" "$out/picture_without_extension"
cp "$out/anim.png" "$out/anim.apng"
ff -f lavfi -i "testsrc2=size=80x60:rate=1" -frames:v 1 -c:v libwebp "$out/still.webp"
ff -f lavfi -i "testsrc2=size=80x60:rate=10:duration=1" -c:v libwebp_anim -loop 0 "$out/anim.webp"
ff -f lavfi -i "testsrc2=size=80x60:rate=10:duration=1" "$out/anim.gif"
cp "$out/anim.gif" "$out/anim.GIFX"
ff -f lavfi -i "testsrc2=size=80x60:rate=1" -frames:v 1 "$out/single.gif"
ff -f lavfi -i "testsrc2=size=96x64:rate=25:duration=1" -c:v libvpx -b:v 200k "$out/clip.webm"
# Turned for display by the rotate tag (ffmpeg shows a tag of 270 turned 90 degrees clockwise).
ff -i "$out/clip.mp4" -c copy -metadata:s:v rotate=270 "$out/turned.mp4"
ff -f lavfi -i "sine=frequency=440:duration=0.5" "$out/tone.wav"
