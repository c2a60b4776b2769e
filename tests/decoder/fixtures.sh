#!/bin/bash
# Media for the decoder tests, made by the ffmpeg tool. Every frame draws its index
# as eight bars in its top half (most significant bit on the left; 235 for a one,
# 16 for a zero) over a moving pattern in its bottom half.
set -euo pipefail
out="$1"
mkdir -p "$out"
cd "$out"
ff() { ffmpeg -nostdin -y -hide_banner -loglevel error "$@"; }
bars="geq=lum='if(lt(Y\,H/2)\,if(bitand(N\,pow(2\,7-floor(X*8/W)))\,235\,16)\,mod(X+Y+N*4\,256))':cb=128:cr=128"
src() { # size rate seconds
  echo "color=black:s=$1:r=$2:d=$3,format=yuv420p,$bars,format=yuv420p"
}

# 4 s at 25 fps: 100 frames, a key frame every 25.
ff -f lavfi -i "$(src 320x240 25 4)" -c:v libx264 -preset veryfast -bf 2 -g 25 -keyint_min 25 -sc_threshold 0 counter.mp4
ff -f lavfi -i "$(src 320x240 25 4)" -c:v libx264 -preset veryfast -bf 2 -g 25 -keyint_min 25 -sc_threshold 0 -f mpegts counter.ts
ff -f lavfi -i "$(src 320x240 25 4)" -c:v libx264 -preset veryfast -bf 2 -g 25 -keyint_min 25 -sc_threshold 0 counter.mkv
ff -f lavfi -i "$(src 320x240 25 4)" -c:v libvpx -b:v 1M -g 25 -auto-alt-ref 0 counter_vp8.webm
ff -f lavfi -i "$(src 320x240 25 4)" -c:v libvpx-vp9 -b:v 1M -g 25 -deadline realtime -cpu-used 8 counter_vp9.webm
ff -f lavfi -i "$(src 320x240 25 4)" -c:v libx264 -preset veryfast -bf 2 -g 25 -keyint_min 25 -sc_threshold 0 \
   -x264-params open-gop=1 counter_opengop.mp4
# 2 s at 10 fps, full frames on one global palette.
ff -f lavfi -i "$(src 320x240 10 2)" -pix_fmt rgb8 -gifflags 0 counter.gif
# Audio stream first, video second.
ff -f lavfi -i "sine=frequency=440:duration=4" -f lavfi -i "$(src 320x240 25 4)" -map 0:a -map 1:v \
   -c:a aac -c:v libx264 -preset veryfast -g 25 audio_first.mp4
# Intra-only frames (every packet gives a frame at once).
ff -f lavfi -i "$(src 320x240 25 1)" -c:v mjpeg -q:v 3 counter_mjpeg.avi
# Semi-planar pictures as they are stored (raw NV12 and NV21).
ff -f lavfi -i "$(src 320x240 25 0.4)" -c:v rawvideo -pix_fmt nv12 counter_nv12.nut
ff -f lavfi -i "$(src 320x240 25 0.4)" -c:v rawvideo -pix_fmt nv21 counter_nv21.nut
# Odd width and height (raw 4:2:0).
ff -f lavfi -i "$(src 320x240 25 0.2),scale=317:241,format=yuv420p" -c:v rawvideo -pix_fmt yuv420p odd.nut
# A width that is not a multiple of 4.
ff -f lavfi -i "$(src 318x240 25 1)" -c:v libx264 -preset veryfast -g 25 narrow.mp4
# 720-line clips tagged with a rotation.
ff -f lavfi -i "$(src 1280x720 25 0.2)" -c:v libx264 -preset veryfast -g 25 upright720.mp4
for r in 90 180 270; do
  ff -i upright720.mp4 -c copy -metadata:s:v:0 rotate=$r rotate$r.mp4
done
rm -f upright720.mp4
