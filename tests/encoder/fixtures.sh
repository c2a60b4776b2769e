#!/bin/bash
# Clips for the stream-copy tests: H.264 with a display rotation of 90 degrees.
set -e
out="$1"
mkdir -p "$out"
ffmpeg -y -hide_banner -loglevel error -f lavfi -i testsrc=size=320x240:rate=25 -t 2 \
  -c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p -metadata:s:v rotate=90 "$out/rotated.mp4"
