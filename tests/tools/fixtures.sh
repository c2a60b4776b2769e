#!/bin/bash
# Media for the tools' tests, made by the ffmpeg tool into $1. Clips are H.264 with
# B-frames (a key frame every 10 frames at 25 fps) and AAC at 44100 Hz.
set -euo pipefail
out="$1"
mkdir -p "$out"
cd "$out"
ff() { ffmpeg -nostdin -y -hide_banner -loglevel error "$@"; }
H264=(-c:v libx264 -preset veryfast -bf 3 -g 10 -keyint_min 10 -sc_threshold 0 -pix_fmt yuv420p)
AAC=(-c:a aac -b:a 64k -ar 44100)
vsrc() { echo "testsrc2=size=160x120:rate=25:duration=$1"; }
asrc() { echo "sine=frequency=$2:sample_rate=44100:duration=$1"; }

ff -f lavfi -i "$(vsrc 2)" -f lavfi -i "$(asrc 2 440)" "${H264[@]}" "${AAC[@]}" a.mp4
ff -f lavfi -i "smptebars=size=160x120:rate=25:duration=2" -f lavfi -i "$(asrc 2 660)" \
   "${H264[@]}" "${AAC[@]}" b.mp4
ff -f lavfi -i "$(vsrc 3)" -f lavfi -i "$(asrc 3 550)" "${H264[@]}" "${AAC[@]}" long.mp4
# Audio half a second shorter than the video.
ff -f lavfi -i "$(vsrc 3)" -f lavfi -i "$(asrc 2.5 550)" "${H264[@]}" "${AAC[@]}" short_audio.mp4
ff -f lavfi -i "$(vsrc 2)" "${H264[@]}" no_audio.mp4
ff -f lavfi -i "$(asrc 1 440)" "${AAC[@]}" a.m4a
ff -f lavfi -i "$(asrc 1 880)" "${AAC[@]}" b.m4a
# Turned for display: a display matrix of 90 degrees.
ff -i a.mp4 -c copy -metadata:s:v rotate=90 rotated.mp4
# A subtitle stream beside the video and the audio.
printf '1\n00:00:00,000 --> 00:00:01,500\nhello\n' > sub.srt
ff -i a.mp4 -i sub.srt -map 0 -map 1 -c copy -c:s mov_text subtitled.mp4
# A name that a picture-sequence reader would take for a pattern.
cp a.mp4 'pattern%d.mp4'
printf 'not a media file\n' > junk.mp4
# A container whose times start at 1.4 s.
ff -i no_audio.mp4 -c copy no_audio.ts

# ---- snapshot reader
# Every frame draws its index as eight bars in its top half (most significant bit on
# the left; 235 for a one, 16 for a zero) over a moving pattern in its bottom half.
bars="geq=lum='if(lt(Y\,H/2)\,if(bitand(N\,pow(2\,7-floor(X*8/W)))\,235\,16)\,mod(X+Y+N*4\,256))':cb=128:cr=128"
counter() { # size rate seconds
  echo "color=black:s=$1:r=$2:d=$3,format=yuv420p,$bars,format=yuv420p"
}
# 10 s at 25 fps: 250 frames, a key frame every 50 (2 s).
ff -f lavfi -i "$(counter 320x240 25 10)" -c:v libx264 -preset veryfast -bf 2 -g 50 -keyint_min 50 \
   -sc_threshold 0 counter.mp4
ff -i counter.mp4 -c copy -metadata:s:v rotate=90 counter_rot90.mp4
# The same frames in a transport stream (its times start at 1.48 s).
ff -i counter.mp4 -c copy counter.ts
ff -f lavfi -i "$(counter 320x240 25 2)" -c:v libvpx -b:v 1M -g 25 -auto-alt-ref 0 counter_vp8.webm
# A frame shown longer than the rate says: frame 24 stays until 1.2 s (the frames after
# it come 0.2 s late), in Matroska, whose packets state only the rate's duration.
ff -f lavfi -i "$(counter 160x120 25 2),setpts='PTS+if(gte(N\,25)\,0.2/TB\,0)'" -fps_mode vfr -c:v libx264 \
   -preset veryfast -bf 2 -g 25 counter_gap.mkv
# The picture size changes in the middle of the stream.
ff -f lavfi -i "$(counter 320x240 25 1)" -c:v libx264 -preset veryfast -g 25 -f mpegts part1.ts
ff -f lavfi -i "$(counter 160x120 25 1)" -c:v libx264 -preset veryfast -g 25 -f mpegts part2.ts
cat part1.ts part2.ts > size_change.ts
rm part1.ts part2.ts
# A long file of key frames only, for a key-frame scan that takes a while.
ff -f lavfi -i "testsrc2=size=64x48:rate=50:duration=60" -c:v libx264 -preset ultrafast -g 1 keyframes.mp4
# Pictures: one larger than the stored limit on both counts, two around the limits.
ff -f lavfi -i "testsrc2=size=4000x3000:rate=1" -frames:v 1 big.jpg
ff -f lavfi -i "color=c=0x3366cc:size=1920x1200:rate=1" -frames:v 1 wide1920.png
ff -f lavfi -i "color=c=0x3366cc:size=2400x1600:rate=1" -frames:v 1 large2400.png
ff -f lavfi -i "color=c=0x20a040:size=80x60:rate=1" -frames:v 1 -c:v libwebp still.webp
ff -f lavfi -i "$(counter 80x60 10 1)" -c:v libwebp_anim -loop 0 anim.webp
# A video with the WebP extension: the WebP library refuses it, FFmpeg reads it.
cp counter.mp4 video_named.webp

# ---- reverse tool
# A 2 s frame counter (the bars above) with stereo audio whose left channel rises from
# silence while the right one stays level.
envelope="aevalsrc='0.8*t/DUR*sin(2*PI*440*t)|0.3*sin(2*PI*660*t)':s=44100:d=DUR"
ff -f lavfi -i "$(counter 160x120 25 2)" -f lavfi -i "${envelope//DUR/2}" "${H264[@]}" -g 25 -keyint_min 25 \
   "${AAC[@]}" rev_counter.mp4
# The same with PCM audio, and a clip under a second.
ff -f lavfi -i "$(counter 160x120 25 3)" -f lavfi -i "${envelope//DUR/3}" "${H264[@]}" -g 25 -keyint_min 25 \
   -c:a pcm_s16le rev_counter_pcm.mov
ff -f lavfi -i "$(counter 160x120 25 0.6)" -f lavfi -i "${envelope//DUR/0.6}" "${H264[@]}" "${AAC[@]}" \
   rev_short.mp4
# The counter at the rates a reverse must keep frame for frame (a key frame each second),
# in MP4 and in a transport stream; one whose audio ends half a second before its video.
for rate in 24 25 30 30000/1001; do
  name="rev_$rate"
  [ "$rate" = 30000/1001 ] && name=rev_2997
  ff -f lavfi -i "$(counter 160x120 $rate 2)" -f lavfi -i "${envelope//DUR/2}" "${H264[@]}" -r $rate \
     -g 24 -keyint_min 24 "${AAC[@]}" "$name.mp4"
done
ff -i rev_25.mp4 -c copy rev_25.ts
ff -i rev_2997.mp4 -c copy rev_2997.ts
ff -f lavfi -i "$(counter 160x120 25 2)" -f lavfi -i "${envelope//DUR/1.5}" "${H264[@]}" -g 25 -keyint_min 25 \
   -c:a pcm_s16le rev_short_audio.mov
# Intra-only video (every packet decodes on its own) for the fast path.
ff -f lavfi -i "$(counter 160x120 25 2)" -c:v libx264 -preset veryfast -g 1 -bf 0 -pix_fmt yuv420p rev_intra.mp4
# The stereo envelope alone, as 16-bit WAV.
ff -f lavfi -i "${envelope//DUR/3}" -c:a pcm_s16le rev_tone.wav
# Audio at a bit rate that MPEG audio layer II does not take (the encoder of ".ts").
ff -f lavfi -i "$(counter 160x120 25 1)" -f lavfi -i "${envelope//DUR/1}" "${H264[@]}" -c:a aac -b:a 97k \
   rev_97k.mp4

# ---- files that state no duration, or a wrong one
# Recorded live: WebM written to a pipe has no duration and no cues.
ff -f lavfi -i "$(counter 160x120 25 2)" -f lavfi -i "${envelope//DUR/2}" -c:v libvpx -b:v 500k -g 25 \
   -auto-alt-ref 0 -c:a libopus -f webm pipe:1 > live.webm
# The first three bytes of a Matroska header.
printf '\x1a\x45\xdf' > tiny.webm
# A Matroska file whose Duration (a float of 2000 ms) has one exponent bit flipped: it
# claims 36 hours.
ff -f lavfi -i "$(counter 160x120 25 2)" -f lavfi -i "${envelope//DUR/2}" "${H264[@]}" "${AAC[@]}" long_claim.mkv
off=$(LC_ALL=C grep -obUaP '\x44\x89\x88' long_claim.mkv | head -1 | cut -d: -f1)
byte=$(od -An -tx1 -j $((off + 3)) -N1 long_claim.mkv | tr -d ' ')
printf "\\x$(printf '%02x' $((0x$byte ^ 0x01)))" | dd of=long_claim.mkv bs=1 seek=$((off + 3)) conv=notrunc 2>/dev/null

# ---- join: one-second clips of the counter (frames 0-24, then 25-49) with audio that
# sounds a tone for the first 0.2 s of every second: where each clip's audio begins.
burst="aevalsrc='0.5*sin(2*PI*440*t)*lt(mod(t\,1)\,0.2)':s=44100:d=2"
ff -f lavfi -i "$(counter 160x120 25 2)" -f lavfi -i "$burst" "${H264[@]}" "${AAC[@]}" join_src.mp4
ff -i join_src.mp4 -t 1 "${H264[@]}" "${AAC[@]}" join1.mp4
ff -ss 1 -i join_src.mp4 -t 1 "${H264[@]}" "${AAC[@]}" join2.mp4
# The second second with other encoder settings (other parameter sets), and clips that
# cannot share the first one's streams.
ff -ss 1 -i join_src.mp4 -t 1 -c:v libx264 -preset veryfast -profile:v baseline -refs 1 -g 10 -pix_fmt yuv420p \
   "${AAC[@]}" join2_baseline.mp4
ff -ss 1 -i join_src.mp4 -t 1 -c:v libx265 -preset ultrafast -x265-params log-level=error "${AAC[@]}" join2_hevc.mp4
ff -ss 1 -i join_src.mp4 -t 1 -s 320x240 "${H264[@]}" "${AAC[@]}" join2_320.mp4
ff -ss 1 -i join_src.mp4 -t 1 "${H264[@]}" -c:a aac -b:a 64k -ar 48000 join2_48k.mp4
# The second second with one B-frame (a reordering delay of one frame where join1 has
# two), and with its audio starting 0.2 s before its pictures: its audio packets come
# first in the file.
ff -ss 1 -i join_src.mp4 -t 1 "${H264[@]}" -bf 1 "${AAC[@]}" join2_bf1.mp4
ff -ss 1 -t 1 -i join_src.mp4 -filter_complex "[0:v]setpts=PTS+0.2/TB[v];[0:a]adelay=200:all=1[a]" \
   -map '[v]' -map '[a]' -fps_mode passthrough "${H264[@]}" "${AAC[@]}" join2_audio_first.mp4
for ext in mov mkv ts; do
  ff -i join1.mp4 -c copy join1.$ext
  ff -i join2.mp4 -c copy join2.$ext
  ff -i join2_baseline.mp4 -c copy join2_baseline.$ext
  ff -i join2_audio_first.mp4 -c copy join2_audio_first.$ext
done
