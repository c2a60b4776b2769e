#!/bin/bash
# Media for the mixing tests, made by the ffmpeg tool (bit-exact, small).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
out="$1"
mkdir -p "$out"
cd "$out"
ff() { ffmpeg -nostdin -y -hide_banner -loglevel error "$@"; }

# 4 s of a 440 Hz tone, 16-bit stereo at 44100 Hz.
ff -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=4" -ac 2 -c:a pcm_s16le -bitexact tone440.wav
# 4 s of a 5 kHz tone (for the low-pass of a live filter).
ff -f lavfi -i "sine=frequency=5000:sample_rate=44100:duration=4" -ac 2 -c:a pcm_s16le -bitexact tone5k.wav
# A 0.5 s burst of 440 Hz, then 2.5 s of silence (for an echo).
ff -f lavfi -i "aevalsrc=0.5*sin(440*2*PI*t)*lt(t\,0.5):s=44100:d=3" -ac 2 -c:a pcm_s16le -bitexact burst.wav
# The same burst from 1 to 1.5 s.
ff -f lavfi -i "aevalsrc=0.5*sin(440*2*PI*t)*between(t\,1\,1.5):s=44100:d=3" -ac 2 -c:a pcm_s16le -bitexact late_burst.wav
# 3 s of white noise (for the noise suppressor).
ff -f lavfi -i "anoisesrc=d=3:c=white:r=44100:a=0.3:seed=11" -ac 2 -c:a pcm_s16le -bitexact noise.wav
# The landing table's noise in every format.
. "$here/../support/land_fixtures.sh"
# A counter: frame n holds n % 30000 - 15000 on the left and (n / 30000) * 1000 - 10000
# on the right, so every frame of 3 s tells which one it is.
ff -f lavfi -i "aevalsrc='(mod(n\,30000)-15000)/32768|(floor(n/30000)*1000-10000)/32768':s=44100:d=3" \
   -c:a pcm_s16le -bitexact ramp.wav
# 6 s of digital silence (a second track that adds nothing).
ff -f lavfi -i "anullsrc=r=44100:cl=stereo" -t 6 -c:a pcm_s16le -bitexact silence.wav
# A click: one sample frame at 30000, then 50 ms of silence.
ff -f lavfi -i "aevalsrc='30000/32768*eq(n\,0)|30000/32768*eq(n\,0)':s=44100:d=0.05" -c:a pcm_s16le -bitexact click.wav
# 3 s of 5.1: bursts of a 1 kHz tone under noise on the front pair, a 50 Hz tone on
# the low-frequency channel, the rest silent; and its front pair alone as stereo.
ff -f lavfi -i "aevalsrc='0.3*sin(1000*2*PI*t)*lt(mod(t\,0.5)\,0.3)+0.1*(random(0)*2-1)|0.3*sin(1000*2*PI*t)*lt(mod(t\,0.5)\,0.3)+0.1*(random(1)*2-1)|0|0.3*sin(50*2*PI*t)|0|0':s=44100:d=3:c=5.1" \
   -c:a pcm_s16le -bitexact ns51.wav
ff -i ns51.wav -af "pan=stereo|c0=c0|c1=c1" -c:a pcm_s16le -bitexact ns_front.wav
# Small still pictures, dark and bright, for the video of a long export.
ff -f lavfi -i "color=gray:size=64x48" -frames:v 1 still.png
ff -f lavfi -i "color=white:size=64x48" -frames:v 1 still_white.png
