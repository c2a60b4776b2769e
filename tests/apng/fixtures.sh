#!/bin/bash
# Animated PNG fixtures made by the ffmpeg tool, 10 frames at 10 frames a second,
# looping forever. Two counting test patterns sit in opposite corners of a still
# grid, so the encoder writes sub-rectangles and picks dispose and blend operations
# itself (for rgba and ya8 it blends over, with pixels of alpha 0 or 255 only).
set -euo pipefail
out="$1"
mkdir -p "$out"
ff() { ffmpeg -y -hide_banner -loglevel error "$@"; }

scene="color=c=0x406080:s=128x96:r=10:d=1,drawgrid=w=7:h=5:t=1:c=0xE0C020,format=rgba[bg];testsrc2=s=40x30:r=10:d=1,format=rgba,split[a][b];[bg][a]overlay=x=0:y=0[t];[t][b]overlay=x=88:y=66"
for fmt in gray ya8 pal8 rgb24 rgba; do
  ff -filter_complex "$scene,format=$fmt" -f apng -plays 0 "$out/$fmt.png"
done

# A transparent background and one moving opaque pattern: the encoder clears the
# old place with dispose to background.
ff -filter_complex "color=c=black@0.0:s=96x64:r=10:d=1,format=rgba[bg];testsrc2=s=40x30:r=10:d=1,format=rgba[fg];[bg][fg]overlay=x='t*50':y='t*30':format=auto,format=rgba" \
   -f apng -plays 0 "$out/rgba_clear.png"

# A still PNG without animation control.
ff -f lavfi -i "testsrc2=s=64x48:r=1:d=1" -frames:v 1 -f image2 -c:v png "$out/still.png"
