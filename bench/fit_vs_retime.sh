#!/usr/bin/env bash
# Whole `snugfit fit` of a 1080p H.264 clip with sound against the uniform
# retime a user would otherwise run, with the same encoder settings, on 2 cores
# and on all cores, in one run.
#   SNUGFIT_BUILD_DIR=build [PRESET=medium] bash bench/fit_vs_retime.sh [INPUT]
# Each line gives the wall and the CPU (user + sys) ratio.
# PRESET is the libx264 preset both runs use (medium).
# Without INPUT it makes a 20 s 1080p25 test clip in a temporary folder.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
snugfit="$build/bin/snugfit"
work="$scratch"
input="${1:-}"
if [ -z "$input" ]; then
  input="$work/in.mp4"
  make_clip "$input" 20 -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=20" -ac 2 -c:v libx264 -preset fast -crf 18 -c:a aac
fi
rate="$(ffprobe -v error -select_streams v:0 -show_entries stream=r_frame_rate -of default=nw=1:nk=1 "$input")"
all="0-$(($(nproc) - 1))"
preset="${PRESET:-medium}"

# Wall and CPU (user + sys) seconds of a command: on a machine shared with
# other work the CPU time is the steadier figure.
wall_and_cpu() {
  /usr/bin/time -f "%e %U %S" -o "$work/time.txt" "$@" >/dev/null 2>&1
  awk '{ printf "%.2f %.2f\n", $1, $2 + $3 }' "$work/time.txt"
}

for cores in "0,1" "$all"; do
  read -r fit fitCpu < <(wall_and_cpu taskset -c "$cores" "$snugfit" fit "$input" --target -5% -o "$work/fit.mp4" --preset "$preset" --crf 20 --quiet)
  read -r retime retimeCpu < <(wall_and_cpu taskset -c "$cores" ffmpeg -nostdin -v error -y -i "$input" -filter:v setpts=0.95*PTS -r "$rate" \
    -filter:a atempo=1.0526 -c:v libx264 -preset "$preset" -crf 20 -c:a aac "$work/retime.mp4")
  ratio=$(awk -v a="$fit" -v b="$retime" 'BEGIN { printf "%.2f", a / b }')
  cpuRatio=$(awk -v a="$fitCpu" -v b="$retimeCpu" 'BEGIN { printf "%.2f", a / b }')
  echo "preset $preset, cores $cores: snugfit fit ${fit} s (CPU ${fitCpu} s), ffmpeg retime ${retime} s (CPU ${retimeCpu} s), ratio ${ratio}, CPU ratio ${cpuRatio}"
done
