#!/usr/bin/env bash
# Whole `snugfit fit` of a 1080p H.264 clip with sound against the uniform
# retime a user would otherwise run, with the same encoder settings, on 2 cores
# and on all cores, in one run. The fit is timed with its pictures rendered in
# one pass (--render-segments 1) and in segments joined by copy (each count
# in SEGMENTS, default auto).
#   SNUGFIT_BUILD_DIR=build [PRESET=medium] [CORES="0,1 all"] [SEGMENTS="auto"] bash bench/fit_vs_retime.sh [INPUT|long]
# Each line gives the wall and the CPU (user + sys) ratio.
# PRESET is the libx264 preset both runs use (medium).
# Without INPUT it makes a 20 s 1080p25 test clip in a temporary folder;
# "long" makes a 10-minute one (with sound) once and keeps it in
# SNUGFIT_BENCH_CACHE (default /tmp/snugfit-bench-cache) for later runs.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
snugfit="$build/bin/snugfit"
work="$scratch"
input="${1:-}"
if [ "$input" = long ]; then
  cache="${SNUGFIT_BENCH_CACHE:-/tmp/snugfit-bench-cache}"
  mkdir -p "$cache"
  input="$cache/long-600s-1080p25.mp4"
  if [ ! -s "$input" ]; then
    make_clip "$cache/.making.mp4" 600 -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=600" -ac 2 -c:v libx264 -preset fast -crf 18 -c:a aac
    mv "$cache/.making.mp4" "$input"
  fi
elif [ -z "$input" ]; then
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
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

for cores in ${CORES:-0,1 all}; do
  [ "$cores" = all ] && cores="$all"
  read -r retime retimeCpu < <(wall_and_cpu taskset -c "$cores" ffmpeg -nostdin -v error -y -i "$input" -filter:v setpts=0.95*PTS -r "$rate" \
    -filter:a atempo=1.0526 -c:v libx264 -preset "$preset" -crf 20 -c:a aac "$work/retime.mp4")
  fit=(taskset -c "$cores" "$snugfit" fit "$input" --target -5% -o "$work/fit.mp4" --preset "$preset" --crf 20 --quiet --render-segments)
  read -r one oneCpu < <(wall_and_cpu "${fit[@]}" 1)
  echo "preset $preset, cores $cores: ffmpeg retime ${retime} s (CPU ${retimeCpu} s)"
  echo "  snugfit fit, one-pass render: ${one} s (CPU ${oneCpu} s), ratio $(ratio "$one" "$retime"), CPU ratio $(ratio "$oneCpu" "$retimeCpu")"
  for segments in ${SEGMENTS:-auto}; do
    read -r seg segCpu < <(wall_and_cpu "${fit[@]}" "$segments")
    echo "  snugfit fit, --render-segments $segments: ${seg} s (CPU ${segCpu} s), ratio $(ratio "$seg" "$retime"), CPU ratio $(ratio "$segCpu" "$retimeCpu"), against one pass $(ratio "$seg" "$one")"
  done
done
