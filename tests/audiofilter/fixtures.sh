#!/bin/bash
# Test signals made by the ffmpeg tool: raw interleaved 16-bit PCM, 44100 Hz stereo
# unless the name says otherwise, and WAV copies for the sox tool.
set -euo pipefail
out="$1"
mkdir -p "$out"
ff() { ffmpeg -y -hide_banner -loglevel error "$@"; }
raw=(-f s16le -acodec pcm_s16le)

ff -f lavfi -i "sine=f=1000:r=44100:d=3" -ac 2 "${raw[@]}" "$out/tone1000.s16"
ff -f lavfi -i "sine=f=100:r=44100:d=3" -ac 2 "${raw[@]}" "$out/tone100.s16"
# 1 kHz on the left channel only.
ff -f lavfi -i "aevalsrc=0.1*sin(2*PI*1000*t)|0:s=44100:d=3" "${raw[@]}" "$out/left1000.s16"
# Different content on each channel.
ff -f lavfi -i "aevalsrc=0.4*sin(2*PI*440*t)+0.2*sin(2*PI*3000*t)|0.3*sin(2*PI*700*t+1):s=44100:d=3" \
   "${raw[@]}" "$out/mixed.s16"
# A 440 Hz tone for the SoX chain, raw and as WAV for the sox tool.
ff -f lavfi -i "sine=f=440:r=44100:d=3" -ac 2 "${raw[@]}" "$out/tone440.s16"
ff -f s16le -ar 44100 -ac 2 -i "$out/tone440.s16" "$out/tone440.wav"
ff -f s16le -ar 44100 -ac 2 -i "$out/mixed.s16" "$out/mixed.wav"
# White noise alone, and white noise under a 1 kHz tone that sounds for 0.25 s of
# every 0.5 s (the suppressor takes a steady tone for noise), 44100 Hz stereo.
ff -f lavfi -i "anoisesrc=c=white:a=0.05:r=44100:d=4:seed=7" -ac 2 "${raw[@]}" "$out/noise.s16"
ff -f lavfi -i "anoisesrc=c=white:a=0.05:r=44100:d=4:seed=7" \
   -f lavfi -i "aevalsrc=0.3*sin(2*PI*1000*t)*lt(mod(t\,0.5)\,0.25):s=44100:d=4" \
   -filter_complex "[0][1]amix=inputs=2:normalize=0" -ac 2 "${raw[@]}" "$out/noise_tone.s16"
