#!/bin/bash
# Media for the export tests, made by the ffmpeg tool into $1.
set -euo pipefail
out="$1"
mkdir -p "$out"
source "$(dirname "${BASH_SOURCE[0]}")/../support/slideshow_media.sh"
cd "$out"
red_picture red.png
counter_clip counter.mp4 3
ff -f lavfi -i "color=blue:size=160x120" -frames:v 1 blue.png
# Two clips of 3 s for stream copy, in different time bases.
ff -f lavfi -i "testsrc2=size=160x120:rate=10:duration=3" -c:v libx264 -preset ultrafast -g 10 \
   -pix_fmt yuv420p -video_track_timescale 12800 clip_a.mp4
ff -f lavfi -i "testsrc2=size=160x120:rate=10:duration=3" -c:v libx264 -preset ultrafast -g 10 \
   -pix_fmt yuv420p -video_track_timescale 90000 clip_b.mp4
# A 440 Hz tone of 4 s for the background music.
ff -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=4" -ac 2 -c:a pcm_s16le tone.wav
# Blue left half, red right half: tells which way a picture was turned.
ff -f lavfi -i "color=blue:size=80x120" -f lavfi -i "color=red:size=80x120" -filter_complex hstack -frames:v 1 halves.png
# The counter clip recorded to a pipe, as browsers and stream recorders write WebM:
# the container states no duration.
ff -f lavfi -i "color=black:size=160x120:rate=10:duration=2,format=gray,geq=lum='8*N'" \
   -c:v libvpx -b:v 500k -g 10 -pix_fmt yuv420p -f webm -live 1 - > counter_live.webm
