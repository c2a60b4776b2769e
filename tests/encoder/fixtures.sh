#!/bin/bash
# Clips for the stream-copy tests: H.264 carrying a display rotation of 90 degrees.
set -e
out="$1"
mkdir -p "$out"
ffmpeg -y -hide_banner -loglevel error -f lavfi -i testsrc=size=320x240:rate=25 -t 2 \
  -c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p "$out/plain.mp4"
# FFmpeg 5.1 turns the rotate tag into a display matrix only on a stream copy.
ffmpeg -y -hide_banner -loglevel error -i "$out/plain.mp4" -c copy -metadata:s:v:0 rotate=90 "$out/rotated.mp4"
