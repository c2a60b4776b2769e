#!/bin/bash
# Pictures for the still-picture tests, made by the ffmpeg tool into $1.
set -euo pipefail
out="$1"
mkdir -p "$out"
cd "$out"
ff() { ffmpeg -y -hide_banner -loglevel error "$@"; }

# A pattern with alpha: blue, green and red partly above alpha, so it needs premultiplying.
ff -f lavfi -i nullsrc=s=64x48 -frames:v 1 \
   -vf "format=rgba,geq=r='X*4':g='Y*5':b='255-X*3':a='60+X*2+Y'" alpha.png
# Already premultiplied: no colour above its alpha.
ff -f lavfi -i nullsrc=s=64x48 -frames:v 1 \
   -vf "format=rgba,geq=r='X*2':g='Y*2':b='X+Y':a='128+X'" premul.png
# One colour (200, 200, 200) at alpha 100.
ff -f lavfi -i nullsrc=s=8x8 -frames:v 1 -vf "format=rgba,geq=r=200:g=200:b=200:a=100" semi.png
ff -i semi.png -pix_fmt bgra semi.tga
ff -f lavfi -i testsrc=s=64x48 -frames:v 1 -pix_fmt rgb24 opaque.png
ff -f lavfi -i testsrc=s=64x48 -frames:v 1 -pix_fmt gray gray.png
ff -f lavfi -i testsrc=s=64x48:r=1:d=1 -frames:v 1 -vf "split[a][b];[a]palettegen=max_colors=32[p];[b][p]paletteuse" \
   -pix_fmt pal8 palette.png
ff -i alpha.png -pix_fmt rgba64be deep.png
ff -f lavfi -i testsrc=s=64x48 -frames:v 1 -pix_fmt yuvj420p photo.jpg
# Full chroma, so that decoders differ only in rounding.
ff -f lavfi -i testsrc=s=64x48 -frames:v 1 -pix_fmt yuvj444p photo444.jpg
ff -f lavfi -i testsrc=s=64x48 -frames:v 1 -pix_fmt bgr24 pic.bmp
ff -f lavfi -i testsrc=s=64x48 -frames:v 1 -pix_fmt bgr24 pic.tga
ff -f lavfi -i testsrc=s=64x48 -frames:v 1 -pix_fmt rgb24 pic.tif
ff -f lavfi -i testsrc=s=64x48:r=10 -frames:v 3 pic.gif
# A picture FFmpeg cannot read but the still-picture layer can: BMP content under
# a ".png" name (FFmpeg goes by the name and its PNG decoder refuses it). The "%d" in
# the name is taken literally.
ff -i semi.png -pix_fmt bgra semi.bmp
cp semi.bmp 'semi%d.png'
rm -f semi.bmp
# Two video streams of different sizes in one file.
ff -f lavfi -i testsrc=s=64x48:r=5:d=0.4 -f lavfi -i testsrc2=s=32x24:r=5:d=0.4 \
   -map 0:v -map 1:v -c:v png two.mkv
# A picture of another size, for a zoom tool that answers with the wrong size.
ff -f lavfi -i testsrc=s=16x16 -frames:v 1 -pix_fmt rgb24 small.png
