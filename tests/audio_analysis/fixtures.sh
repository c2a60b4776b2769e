#!/bin/bash
# Audio files for the waveform and level tests, made by the ffmpeg tool into $1.
# Amplitudes grow over time, so every point differs and a point that looks at only
# part of its interval shows.
set -euo pipefail
out="$1"
mkdir -p "$out"
cd "$out"
ff() { ffmpeg -y -hide_banner -loglevel error -nostdin "$@"; }
grow="(0.1+0.85*t/6)"

ff -f lavfi -i "aevalsrc=${grow}*sin(2*PI*220*t):s=44100:d=3" -c:a pcm_s16le mono44.wav
ff -f lavfi -i "aevalsrc=${grow}*sin(2*PI*220*t)|0.6*sin(2*PI*97*t)*${grow}:s=44100:d=6" -c:a pcm_s16le stereo44.wav
# FLAC seeks land on frame starts (4608 samples), before the time asked.
ff -i stereo44.wav -c:a flac stereo44.flac
ff -i stereo44.wav -t 2 -c:a aac -b:a 128k stereo.m4a
# MP3 at a constant and at a variable bit rate: after a seek the decoder needs a few
# frames before its samples are right.
ff -i stereo44.wav -c:a libmp3lame -b:a 128k stereo44.mp3
ff -i stereo44.wav -c:a libmp3lame -q:a 4 stereo44_vbr.mp3
ff -f lavfi -i "aevalsrc=0.5*sin(2*PI*300*t)|0.4*sin(2*PI*200*t)|${grow}*sin(2*PI*100*t)|0.1|0.3*sin(2*PI*50*t)|-0.3*sin(2*PI*70*t):s=48000:c=5.1:d=2" \
   -c:a pcm_s16le surround48.wav
ff -f lavfi -i "anullsrc=r=44100:cl=stereo" -t 1 -c:a pcm_s16le silence.wav
# Halves of a file whose channel count changes, joined by the tests: 16-bit (used as
# decoded) and 24-bit (converted).
ff -f lavfi -i "aevalsrc=0.7*sin(2*PI*300*t)*t:s=44100:d=1" -c:a flac part_mono16.flac
ff -f lavfi -i "aevalsrc=0.5*sin(2*PI*500*t)|-0.8*sin(2*PI*150*t)*t:s=44100:d=1" -c:a flac part_stereo16.flac
ff -i part_mono16.flac -c:a flac -sample_fmt s32 part_mono24.flac
ff -i part_stereo16.flac -c:a flac -sample_fmt s32 part_stereo24.flac
ff -f lavfi -i "testsrc2=size=64x48:rate=1" -frames:v 1 picture.png
