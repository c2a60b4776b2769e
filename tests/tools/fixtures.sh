#!/bin/bash
# Media for the tools' tests, made by the ffmpeg tool into $1. Clips are H.264 with
# B-frames (a key frame every 10 frames at 25 fps) and AAC at 44100 Hz.
set -euo pipefail
out="$1"
mkdir -p "$out"
cd "$out"
ff() { ffmpeg -nostdin -y -hide_banner -loglevel error "$@"; }
H264=(-c:v libx264 -preset veryfast -bf 3 -g 10 -keyint_min 10 -sc_threshold 0 -pix_fmt yuv420p)
AAC=(-c:a aac -b:a 64k -ar 44100)
vsrc() { echo "testsrc2=size=160x120:rate=25:duration=$1"; }
asrc() { echo "sine=frequency=$2:sample_rate=44100:duration=$1"; }

ff -f lavfi -i "$(vsrc 2)" -f lavfi -i "$(asrc 2 440)" "${H264[@]}" "${AAC[@]}" a.mp4
ff -f lavfi -i "smptebars=size=160x120:rate=25:duration=2" -f lavfi -i "$(asrc 2 660)" \
   "${H264[@]}" "${AAC[@]}" b.mp4
ff -f lavfi -i "$(vsrc 3)" -f lavfi -i "$(asrc 3 550)" "${H264[@]}" "${AAC[@]}" long.mp4
# Audio half a second shorter than the video.
ff -f lavfi -i "$(vsrc 3)" -f lavfi -i "$(asrc 2.5 550)" "${H264[@]}" "${AAC[@]}" short_audio.mp4
ff -f lavfi -i "$(vsrc 2)" "${H264[@]}" no_audio.mp4
ff -f lavfi -i "$(asrc 1 440)" "${AAC[@]}" a.m4a
ff -f lavfi -i "$(asrc 1 880)" "${AAC[@]}" b.m4a
# Turned for display: a display matrix of 90 degrees.
ff -i a.mp4 -c copy -metadata:s:v rotate=90 rotated.mp4
# A subtitle stream beside the video and the audio.
printf '1\n00:00:00,000 --> 00:00:01,500\nhello\n' > sub.srt
ff -i a.mp4 -i sub.srt -map 0 -map 1 -c copy -c:s mov_text subtitled.mp4
# A name that a picture-sequence reader would take for a pattern.
cp a.mp4 'pattern%d.mp4'
printf 'not a media file\n' > junk.mp4
# A container whose times start at 1.4 s.
ff -i no_audio.mp4 -c copy no_audio.ts
