#!/bin/bash
# Media for the mixing tests, made by the ffmpeg tool (bit-exact, small).
set -euo pipefail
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
# 3 s of white noise (for the noise suppressor).
ff -f lavfi -i "anoisesrc=d=3:c=white:r=44100:a=0.3:seed=11" -ac 2 -c:a pcm_s16le -bitexact noise.wav
