#!/bin/bash
# Media for the blend-tree tests, made by the ffmpeg tool into $1.
set -euo pipefail
out="$1"
mkdir -p "$out"
cd "$out"
ffmpeg -y -hide_banner -loglevel error -nostdin -f lavfi -i "testsrc2=size=64x48:rate=1" -frames:v 1 still.png
