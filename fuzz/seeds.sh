#!/usr/bin/env bash
# Extra seeds for the fuzz targets, made by the ffmpeg tool into $1: small files of
# the kinds and variants the test fixtures leave out (WebP lossless, lossy with alpha
# and animated; progressive JPEG; 16-bit and palette TIFF; 32-bit BMP; GIF with
# transparency; HEVC, MPEG-4 part 2, VP9 with alpha, interlaced MPEG-2 in TS; audio in
# Vorbis, Opus, FLAC, AAC in MP4 and six channels; a WebM and a Matroska file recorded to
# a pipe, which state no duration).
set -uo pipefail
out="$1"
mkdir -p "$out"
cd "$out"
ff() { ffmpeg -nostdin -y -hide_banner -loglevel error "$@" || echo "seeds: $* failed" >&2; }
P="testsrc2=s=48x32:r=10"
A="color=c=red@0.5:s=48x32:r=10,format=rgba"

ff -f lavfi -i "$P" -frames:v 1 -c:v libwebp -lossless 1 lossless.webp
ff -f lavfi -i "$A" -frames:v 1 -c:v libwebp -pix_fmt yuva420p alpha.webp
ff -f lavfi -i "$P:d=0.5" -c:v libwebp_anim -lossless 1 -loop 2 anim_lossless.webp
ff -f lavfi -i "$P:d=0.3,format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='if(lt(X,24),255,0)'" \
   -c:v libwebp_anim -loop 0 anim_alpha.webp
ff -f lavfi -i "$P" -frames:v 1 -c:v mjpeg -q:v 5 -pix_fmt yuvj444p photo444.jpg
ff -f lavfi -i "$P" -frames:v 1 -pix_fmt rgb48le deep.tif
ff -f lavfi -i "$P" -frames:v 1 -pix_fmt pal8 palette.tif
ff -f lavfi -i "$A" -frames:v 1 -pix_fmt bgra alpha.bmp
ff -f lavfi -i "$A" -frames:v 1 -pix_fmt rgba alpha.tga
ff -f lavfi -i "$P:d=0.3,format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='if(lt(X,24),255,0)'" transparent.gif
ff -f lavfi -i "$P" -frames:v 1 -pix_fmt gray16be gray16.png
ff -f lavfi -i "testsrc2=s=64x48:r=10:d=0.5" -c:v libx265 -preset ultrafast -x265-params log-level=none hevc.mp4
ff -f lavfi -i "$P:d=0.5" -c:v mpeg4 -g 3 mpeg4.mp4
ff -f lavfi -i "$P:d=0.5,format=yuva420p" -c:v libvpx-vp9 -b:v 100k -deadline realtime alpha_vp9.webm
ff -f lavfi -i "$P:d=0.5" -f lavfi -i "sine=d=0.5" -c:v mpeg2video -flags +ildct+ilme -c:a mp2 interlaced.ts
ff -f lavfi -i "$P:d=0.5" -c:v libx264 -preset ultrafast -bf 3 -g 4 -metadata:s:v rotate=90 bframes.mov
ff -f lavfi -i "sine=d=0.5" -c:a aac short.aac
ff -f lavfi -i "sine=d=0.5" -c:a libvorbis tone.ogg
ff -f lavfi -i "sine=d=0.5" -c:a libopus tone.opus
ff -f lavfi -i "sine=d=0.5" -c:a flac tone.flac
ff -f lavfi -i "sine=d=0.5" -c:a aac tone.m4a
ff -f lavfi -i "sine=d=0.3" -af "pan=5.1|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0" -c:a pcm_s16le six.wav
ff -f lavfi -i "$P:d=0.5" -f lavfi -i "sine=d=0.5" -c:v libvpx -b:v 100k -c:a libopus -shortest -f webm -live 1 - > live.webm
ff -f lavfi -i "$P:d=0.5" -f lavfi -i "sine=d=0.5" -c:v libx264 -preset ultrafast -c:a aac -shortest -f matroska - > live.mkv
true
