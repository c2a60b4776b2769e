#!/bin/bash
# A short video for the project tests, made by the ffmpeg tool.
set -euo pipefail
out="$1"
mkdir -p "$out"
ffmpeg -y -hide_banner -loglevel error -f lavfi -i "testsrc2=s=160x120:r=25:d=2" \
  -c:v mpeg4 -g 25 -pix_fmt yuv420p "$out/clip.mp4"
ffmpeg -y -hide_banner -loglevel error -f lavfi -i "testsrc2=s=64x48:r=10:d=0.5" \
  -f apng -plays 0 "$out/anim.png"
ffmpeg -y -hide_banner -loglevel error -f lavfi -i "color=c=red:s=32x24" -frames:v 1 "$out/pic.png"
