#!/usr/bin/env bash
# The segmented analysis on all cores, in one run: `snugfit analyze` of a
# 10-minute 1080p25 H.264 file in one pass (--segments 1), in segments
# (--segments 0, the count the module chooses, and the counts given), against
#   ffmpeg -threads 0 -i FILE -map 0:v -f null -     (decode only; target: 1.2x its rate)
# Each figure is the best of SNUGFIT_BENCH_RUNS rounds (3; other work on the
# machine only ever slows a run down), a round running every command once in
# turn so that a busy spell slows them alike; every segmented run's values
# are checked against the one pass's (the action-data text).
# Without FILE, makes the clip (testsrc2, x264 fast) once and keeps it in
# SNUGFIT_BENCH_CACHE (default /tmp/snugfit-bench-cache); FILE "mixed" makes
# and keeps one whose second half costs about 1.6x as much to decode (the
# same pattern with noise), where parts of equal length take unequal time.
#   SNUGFIT_BUILD_DIR=build-<you> bash bench/analyze_segments.sh [FILE|mixed [COUNT...]]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
app="$build/bin/snugfit"
tmp="$scratch"
file="${1:-}"
shift || true
counts=("$@")
[ "${#counts[@]}" -gt 0 ] || counts=(3 5 7)
runs="${SNUGFIT_BENCH_RUNS:-3}"
cache="${SNUGFIT_BENCH_CACHE:-/tmp/snugfit-bench-cache}"
if [ -z "$file" ]; then
  mkdir -p "$cache"
  file="$cache/clip1080-600s-fast.mp4"
  if [ ! -s "$file" ]; then
    make_clip "$cache/clip1080-600s.tmp.mp4" 600 -c:v libx264 -preset fast
    mv "$cache/clip1080-600s.tmp.mp4" "$file"
  fi
elif [ "$file" = mixed ]; then
  mkdir -p "$cache"
  file="$cache/mixed-600s.mp4"
  if [ ! -s "$file" ]; then
    ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=s=1920x1080:r=25:d=300" \
      -f lavfi -i "testsrc2=s=1920x1080:r=25:d=300,noise=alls=4:allf=t" \
      -filter_complex "[0:v][1:v]concat=n=2:v=1[v]" -map "[v]" -pix_fmt yuv420p -c:v libx264 -preset fast -crf 20 "$cache/mixed-600s.tmp.mp4"
    mv "$cache/mixed-600s.tmp.mp4" "$file"
  fi
fi
frames=$(frame_count "$file")
rate() { echo "$frames / $1" | bc -l | xargs printf "%.0f"; }
ratio() { echo "$1 / $2" | bc -l | xargs printf "%.2f"; }
lower() { awk -v t="$1" -v b="${2:-}" 'BEGIN { print (b == "" || t < b) ? t : b }'; }
echo "file: $file ($frames frames), $(nproc) usable cores, best of $runs rounds (each round runs every command once, in turn)"
configs=(1 0 "${counts[@]}")
declare -A best
decode=""
for _ in $(seq "$runs"); do
  decode=$(lower "$(wall_seconds ffmpeg -nostdin -threads 0 -i "$file" -map 0:v -f null -)" "$decode")
  for n in "${configs[@]}"; do
    best[$n]=$(lower "$(wall_seconds "$app" analyze -q --segments "$n" "$file" -o "$tmp/seg$n.txt")" "${best[$n]:-}")
  done
done
one="${best[1]}"
echo "ffmpeg -threads 0 decode only:   $(rate "$decode") frames/s"
echo "snugfit analyze --segments 1:    $(rate "$one") frames/s ($(ratio "$decode" "$one")x ffmpeg decode only)"
for n in 0 "${counts[@]}"; do
  t="${best[$n]}"
  same=$(cmp -s "$tmp/seg1.txt" "$tmp/seg$n.txt" && echo "values identical" || echo "VALUES DIFFER")
  printf "snugfit analyze --segments %-4s %s frames/s (%sx ffmpeg decode only, %sx one pass; %s)\n" "$n:" "$(rate "$t")" \
    "$(ratio "$decode" "$t")" "$(ratio "$one" "$t")" "$same"
done
/usr/bin/time -f "peak memory of snugfit analyze --segments 1: %M KB" "$app" analyze -q --segments 1 "$file" -o "$tmp/a.txt"
/usr/bin/time -f "peak memory of snugfit analyze --segments 0: %M KB" "$app" analyze -q --segments 0 "$file" -o "$tmp/a.txt"
