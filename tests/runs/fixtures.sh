#!/bin/bash
# Media for the run tests, made by the ffmpeg tool into $1: the export tests' media (a
# red picture, the clip whose frames count up, the tone) and a small gray mask picture.
set -euo pipefail
out="$1"
bash "$(dirname "$0")/../export/fixtures.sh" "$out"
ffmpeg -y -hide_banner -loglevel error -nostdin -f lavfi -i "color=gray:size=40x30" -frames:v 1 "$out/mask.png"
