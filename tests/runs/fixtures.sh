#!/bin/bash
# Media for the run tests, made by the ffmpeg tool into $1.
set -euo pipefail
out="$1"
mkdir -p "$out"
cd "$out"
ff() { ffmpeg -y -hide_banner -loglevel error -nostdin "$@"; }
# A plain picture (pure red).
ff -f lavfi -i "color=red:size=160x120" -frames:v 1 red.png
# Frame n of the counter clip has luma 8n everywhere (10 frames a second): a frame of
# an output tells which frame of the clip it shows.
ff -f lavfi -i "color=black:size=160x120:rate=10:duration=2,format=gray,geq=lum='8*N'" \
   -c:v libx264 -preset ultrafast -g 10 -pix_fmt yuv420p counter.mp4
# A 440 Hz tone of 3 s for the background music.
ff -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=3" -ac 2 -c:a pcm_s16le tone.wav
# A gray mask picture for layer masks.
ff -f lavfi -i "color=gray:size=40x30" -frames:v 1 mask.png
