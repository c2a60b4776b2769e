#!/bin/bash
# Media for the probing tests, made by the ffmpeg tool into $1.
set -euo pipefail
out="$1"
mkdir -p "$out"
cd "$out"
ff() { ffmpeg -y -hide_banner -loglevel error -nostdin "$@"; }
V="testsrc2=size=160x120:rate=25:duration=2"
A="sine=frequency=440:sample_rate=44100:duration=2"

ff -f lavfi -i "$V" -f lavfi -i "$A" -c:v libx264 -profile:v high -pix_fmt yuv420p -c:a aac -b:a 64k -shortest h264_aac.mp4
ff -f lavfi -i "$V" -f lavfi -i "$A" -c:v libx264 -profile:v main -pix_fmt yuv420p -c:a aac -shortest clip.mov
ff -f lavfi -i "$V" -f lavfi -i "$A" -c:v libx264 -profile:v baseline -pix_fmt yuv420p -c:a libmp3lame -shortest clip.mkv
ff -f lavfi -i "$V" -f lavfi -i "$A" -c:v libvpx -b:v 200k -c:a libvorbis -shortest vp8.webm
ff -f lavfi -i "$V" -f lavfi -i "$A" -c:v libvpx-vp9 -b:v 200k -c:a libopus -shortest vp9.webm
ff -f lavfi -i "$V" -f lavfi -i "$A" -c:v mpeg2video -c:a mp2 -shortest clip.ts
# Recordings written to a pipe, as browsers and stream recorders write them: the
# container states no duration.
ff -f lavfi -i "$V" -f lavfi -i "$A" -c:v libvpx -b:v 200k -c:a libopus -shortest -f webm -live 1 - > live.webm
ff -f lavfi -i "$V" -f lavfi -i "$A" -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest -f matroska - > live.mkv
# Video without audio, with non-square pixels (display 2:1 from 160x120).
ff -f lavfi -i "$V,setsar=3/2" -c:v libx264 -pix_fmt yuv420p video_only.mp4
# The same turned for display, by the rotate tag of a stream copy: ffmpeg 5.1 writes
# the tag so that its own player turns the picture the other way round (tag 270
# shows it turned 90 degrees clockwise); the tests check the fixtures against ffprobe.
ff -i video_only.mp4 -c copy -metadata:s:v rotate=270 rot_tag270.mp4
ff -i video_only.mp4 -c copy -metadata:s:v rotate=90 rot_tag90.mp4
# A white square in the top-left corner, to see where a turn takes it.
ff -f lavfi -i "color=black:size=160x120:rate=25:duration=1,drawbox=x=0:y=0:w=24:h=24:color=white:t=fill" \
   -c:v libx264 -pix_fmt yuv420p marker.mp4
ff -i marker.mp4 -c copy -metadata:s:v rotate=270 marker_tag270.mp4
ff -i marker.mp4 -c copy -metadata:s:v rotate=90 marker_tag90.mp4

ff -f lavfi -i "$A" -c:a libmp3lame -b:a 128k tone.mp3
ff -f lavfi -i "$A" -c:a aac -b:a 96k tone.aac
ff -f lavfi -i "$A" -c:a pcm_s16le tone.wav

ff -f lavfi -i "testsrc2=size=96x64:rate=1" -frames:v 1 still.png
ff -f lavfi -i "testsrc2=size=96x64:rate=1" -frames:v 1 still.jpg
ff -f lavfi -i "testsrc2=size=80x60:rate=10:duration=0.5" -plays 0 -f apng anim.apng
cp anim.apng anim_apng.png
ff -f lavfi -i "testsrc2=size=80x60:rate=10:duration=1" -c:v libwebp_anim -loop 0 anim.webp
ff -f lavfi -i "testsrc2=size=80x60:rate=1" -frames:v 1 -c:v libwebp still.webp
ff -f lavfi -i "testsrc2=size=80x60:rate=10:duration=1" anim.gif
ff -f lavfi -i "testsrc2=size=80x60:rate=1" -frames:v 1 single.gif

# Container description tag.
ff -f lavfi -i "$A" -t 0.5 -c:a aac -metadata description="A tone for the tests" described.mp4

cp h264_aac.mp4 noext
mkdir -p folder.d
cp h264_aac.mp4 folder.d/clip
