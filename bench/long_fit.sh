#!/usr/bin/env bash
# A whole `snugfit fit` of a long programme, where the many small audio edits
# (about 5 per second removed) make the sequence model's editing count: a
# 10-minute and a one-hour 48 kHz stereo pink-noise programme with quiet
# places, each fitted 5 % shorter into FLAC, with wall time and peak memory.
#   SNUGFIT_BUILD_DIR=build bash bench/long_fit.sh
set -euo pipefail
source "$(dirname "$0")/lib.sh"
snugfit="$build/bin/snugfit"
for seconds in 600 3600; do
  file="$scratch/programme-$seconds.flac"
  ffmpeg -nostdin -v error -y -f lavfi -i "anoisesrc=d=$seconds:c=pink:r=48000:a=0.3" \
    -af "volume='0.05+0.95*abs(sin(2*PI*1.7*t))':eval=frame" -ac 2 "$file"
  /usr/bin/time -f "$seconds s programme, 5 %% shorter: %e s wall, peak memory %M KB" \
    "$snugfit" fit -q "$file" --target -5% -o "$scratch/fitted-$seconds.flac"
done
