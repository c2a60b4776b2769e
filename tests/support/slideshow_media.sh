# Sourced by the fixture scripts of the slideshow areas: the ffmpeg call they share and
# the media that their projects show.
ff() { ffmpeg -y -hide_banner -loglevel error -nostdin "$@"; }
# A plain picture (pure red) of 160x120 for the picture groups.
red_picture() { ff -f lavfi -i "color=red:size=160x120" -frames:v 1 "$1"; }
# Frame n of a counter clip (160x120, 10 frames a second, a key frame a second) has luma
# 8n everywhere, so a picture tells which frame of the clip it shows. $2: seconds;
# further arguments go to the output (another sound, say).
counter_clip() {
    local name="$1" seconds="$2"
    shift 2
    ff -f lavfi -i "color=black:size=160x120:rate=10:duration=$seconds,format=gray,geq=lum='8*N'" "$@" \
       -c:v libx264 -preset ultrafast -g 10 -pix_fmt yuv420p "$name"
}
