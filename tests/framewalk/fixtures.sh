#!/bin/bash
# Media for the seek and frame-walk tests, made by the ffmpeg tool into $1.
set -euo pipefail
out="$1"
mkdir -p "$out"
cd "$out"
ff() { ffmpeg -y -hide_banner -loglevel error -nostdin "$@"; }
# Frame counter: frame n shows n in binary as eight vertical stripes of 20 pixels
# (stripe i bright when bit i is set), 25 frames a second for 8 s, a key frame a second.
ff -f lavfi -i "color=black:size=160x120:rate=25:duration=8,format=gray,geq=lum='if(bitand(N\,pow(2\,floor(X/20)))\,235\,16)'" \
   -c:v mpeg4 -q:v 1 -g 25 -bf 0 -pix_fmt yuv420p counter.mp4
ff -f lavfi -i "testsrc2=size=64x48:rate=1" -frames:v 1 still.png
