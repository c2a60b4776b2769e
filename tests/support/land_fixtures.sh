# Sourced by the fixture scripts of the areas that measure landings, in the folder
# being filled, with their `ff`: 3 s of stereo white noise at 44100 Hz in each audio
# format (lossless, and the lossy codecs with their encoder delays and padding).
ff -f lavfi -i "anoisesrc=d=3:c=white:r=44100:a=0.5:seed=21" -ac 2 -c:a pcm_s16le -bitexact land.wav
ff -i land.wav -c:a flac -bitexact land.flac
ff -i land.wav -c:a libvorbis -bitexact land.ogg
ff -i land.wav -c:a libmp3lame -b:a 128k -bitexact land.mp3
# (No noise substitution: its decoder draws random noise, which no seek can repeat.)
ff -i land.wav -c:a aac -b:a 128k -aac_pns 0 -bitexact land.m4a
