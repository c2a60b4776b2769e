#!/bin/bash
# Media for the audio tests, made by the ffmpeg tool (bit-exact, small).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
out="$1"
mkdir -p "$out"
cd "$out"
ff() { ffmpeg -nostdin -y -hide_banner -loglevel error "$@"; }

# 2 s of 16-bit stereo at 44100 Hz, a different tone on each channel.
ff -f lavfi -i "aevalsrc=0.6*sin(440*2*PI*t)|0.4*sin(660*2*PI*t):s=44100:d=2" -c:a pcm_s16le -bitexact stereo16.wav
# 8 s of stereo noise as MP3 (a signal whose every stretch is unlike the others).
ff -f lavfi -i "anoisesrc=d=8:c=white:r=44100:a=0.5:seed=7" -ac 2 -c:a libmp3lame -b:a 128k -bitexact noise.mp3
# 16-bit mono PCM at 48000 Hz in Matroska whose time stamps jump by 30 ms (and by
# 2.5 s) after the first second.
for gap in 0.03 2.5; do
  ff -f lavfi -i "aevalsrc=0.5+0.3*sin(300*2*PI*t):s=48000:d=2" -af "asetpts=PTS+gte(T\,1)*$gap/TB" \
     -c:a pcm_s16le -bitexact "gap_${gap}.mka"
done
# One MP3 stream whose sample rate drops from 44100 to 22050 Hz after 1 s.
ff -f lavfi -i "sine=frequency=500:sample_rate=44100:duration=1" -c:a libmp3lame -b:a 96k -write_xing 0 -id3v2_version 0 -bitexact r44.mp3
ff -f lavfi -i "sine=frequency=500:sample_rate=22050:duration=1" -c:a libmp3lame -b:a 64k -write_xing 0 -id3v2_version 0 -bitexact r22.mp3
cat r44.mp3 r22.mp3 > rate_change.mp3
rm -f r44.mp3 r22.mp3
# Video without audio.
ff -f lavfi -i "color=red:s=64x48:r=10:d=1" -c:v mpeg4 -bitexact video_only.mp4
# AAC in MP4 and Vorbis in Ogg video (.ogv) with a picture stream first.
ff -f lavfi -i "anoisesrc=d=4:c=pink:r=44100:a=0.5:seed=3" -ac 2 -c:a aac -b:a 128k -bitexact noise.m4a
ff -f lavfi -i "color=blue:s=64x48:r=10:d=4" -f lavfi -i "anoisesrc=d=4:c=pink:r=44100:a=0.5:seed=5" \
   -map 0:v -map 1:a -c:v libtheora -c:a libvorbis -ac 2 -bitexact noise.ogv
# 12 s of mono 16-bit PCM at 8000 Hz for the track positions.
ff -f lavfi -i "aevalsrc=0.5*sin(200*2*PI*t):s=8000:d=12" -c:a pcm_s16le -bitexact long.wav
# Matroska written as a stream: it states no duration when read from a pipe.
ff -f lavfi -i "sine=frequency=300:sample_rate=8000:duration=3" -c:a pcm_s16le -bitexact -f matroska pipe:1 > piped.mka
# The same AAC as a raw ADTS stream (the tests spoil frames of it).
ff -i noise.m4a -c:a copy -f adts noise.aac
# The landing table's noise in every format.
. "$here/../support/land_fixtures.sh"
# 1 s of 3.0 (left, right, centre), a different tone on each channel.
ff -f lavfi -i "aevalsrc=0.5*sin(300*2*PI*t)|0.5*sin(500*2*PI*t)|0.5*sin(700*2*PI*t):s=44100:d=1:c=3.0" \
   -c:a pcm_s16le -bitexact surround30.wav
