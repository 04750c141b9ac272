#!/usr/bin/env bash
# The audio cut aligner on a one-hour 48 kHz stereo programme (10 % shorter at
# 30 fps: 10800 planned one-frame removals) against decoding that audio once:
#   ffmpeg -i FILE -f null -                  (decode only, the yardstick)
#   audio_align_bench synthetic               (the aligner's own work)
#   audio_align_bench FILE                    (decode + resample + align through the host renderer)
# Without FILE, makes the programme: pink noise at 48 kHz stereo, its loudness
# swinging with |sin(2 pi 1.7 t)| so that it has quiet places, as AAC 160 kb/s.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
bench="$build/bench/audio_align_bench"
file="${1:-}"
if [ -z "$file" ]; then
  file="$build/bench/programme-1h-48k-stereo.m4a"
  if [ ! -f "$file" ]; then
    ffmpeg -nostdin -v error -y -f lavfi -i "anoisesrc=d=3600:c=pink:r=48000:a=0.3" \
      -af "volume='0.05+0.95*abs(sin(2*PI*1.7*t))':eval=frame" -ac 2 -c:a aac -b:a 160k "$file"
  fi
fi
echo "ffmpeg decode once: $(wall_seconds ffmpeg -nostdin -v error -i "$file" -f null -) s"
/usr/bin/time -f "max RSS %M KiB" "$bench" synthetic
/usr/bin/time -f "max RSS %M KiB" "$bench" "$file"
