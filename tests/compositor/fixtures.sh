#!/bin/bash
# Layer fixtures made by the ffmpeg tool: an animated PNG of three 100 ms frames whose
# red value tells the frame (0, 80, 160), looping forever, and a small mask picture.
set -euo pipefail
out="$1"
mkdir -p "$out"
ff() { ffmpeg -y -hide_banner -loglevel error "$@"; }
ff -f lavfi -i "color=c=black:s=16x8:r=10:d=0.3,format=rgb24,geq=r='N*80':g='20':b='40'" -f apng -plays 0 "$out/overlay.apng"
ff -f lavfi -i "color=c=0x204060:s=8x4" -frames:v 1 "$out/mask.png"
