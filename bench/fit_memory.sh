#!/usr/bin/env bash
# Peak memory (resident) and wall time of `snugfit fit` against the uniform
# retime a user would otherwise run, with the same encoder, on 2 cores and on
# all cores: a 20 s 1080p25 H.264 clip (x264 medium, CRF 20, AAC) and a 20 s
# ProRes 422 HQ 10-bit clip with 24-bit PCM, kept as it came (prores_ks HQ).
# Each figure is the best of RUNS runs (default 2).
#   SNUGFIT_BUILD_DIR=build [CORES="0,1 all"] [RUNS=2] bash bench/fit_memory.sh
set -euo pipefail
source "$(dirname "$0")/lib.sh"
snugfit="$build/bin/snugfit"
all="0-$(($(nproc) - 1))"
runs="${RUNS:-2}"
h264="$scratch/h264.mp4" prores="$scratch/prores.mov"
make_clip "$h264" 20 -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=20" -ac 2 -c:v libx264 -preset fast -crf 18 -c:a aac
ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=1920x1080:rate=25:duration=20" \
  -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=20" -ac 2 \
  -c:v prores_ks -profile:v 3 -pix_fmt yuv422p10le -c:a pcm_s24le "$prores"

# The least peak resident MB and the least wall seconds of RUNS runs.
peak_and_wall() {
  local m="" w="" line
  for _ in $(seq "$runs"); do
    /usr/bin/time -f "%M %e" -o "$scratch/time.txt" "$@" >/dev/null 2>&1
    read -r line <"$scratch/time.txt"
    m=$(awk -v a="${line% *}" -v b="$m" 'BEGIN { a /= 1024; print (b == "" || a < b) ? a : b }')
    w=$(awk -v a="${line#* }" -v b="$w" 'BEGIN { print (b == "" || a < b) ? a : b }')
  done
  printf "%.0f %.2f\n" "$m" "$w"
}

for cores in ${CORES:-0,1 all}; do
  [ "$cores" = all ] && cores="$all"
  for kind in h264 prores; do
    if [ "$kind" = h264 ]; then
      input=$h264 out=mp4 video=(-c:v libx264 -preset medium -crf 20) audio=(-c:a aac) fitcodec=(--preset medium --crf 20)
    else
      input=$prores out=mov video=(-c:v prores_ks -profile:v 3) audio=(-c:a pcm_s24le) fitcodec=()
    fi
    read -r rm rw < <(peak_and_wall taskset -c "$cores" ffmpeg -nostdin -v error -y -i "$input" -filter:v setpts=0.95*PTS -r 25 \
      -filter:a atempo=1.0526 "${video[@]}" "${audio[@]}" "$scratch/retime.$out")
    read -r fm fw < <(peak_and_wall taskset -c "$cores" "$snugfit" fit "$input" --target -5% -o "$scratch/fit.$out" --quiet "${fitcodec[@]}")
    echo "$kind, cores $cores: retime ${rm} MB ${rw} s; fit ${fm} MB ${fw} s; fit - retime $((fm - rm)) MB, time ratio $(awk -v a="$fw" -v b="$rw" 'BEGIN { printf "%.2f", a / b }')"
  done
done
