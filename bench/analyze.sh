#!/usr/bin/env bash
# `snugfit analyze` against the ffmpeg program on the same file and cores:
#   2 cores:   ffmpeg -threads 2 -i FILE -vf scale=512:288 -f null -   (the same work: decode + scale)
#   all cores: ffmpeg -threads 0 -i FILE -map 0:v -f null -            (decode only; target: 70 % of it)
# and the same analysis decoded without the in-loop deblocking filter, with
# how far that moves the action values. Each figure is the best of 3 runs
# (other work on the machine only ever slows a run down).
# Without FILE, makes a 30 s 1080p25 H.264 clip (testsrc2, x264 medium) in a temporary folder.
#   SNUGFIT_BUILD_DIR=build-<you> bash bench/analyze.sh [FILE]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
app="$build/bin/snugfit"
tmp="$scratch"
file="${1:-}"
if [ -z "$file" ]; then
  file="$tmp/clip1080.mp4"
  make_clip "$file" 30
fi
frames=$(frame_count "$file")
best() { best_of_3 "$@"; }
rate() { echo "$frames / $1" | bc -l | xargs printf "%.0f"; }
all=$(nproc)
echo "file: $file ($frames frames)"
for cores in 2 "$all"; do
  cpus="0-$((cores - 1))"
  threads=$([ "$cores" = 2 ] && echo 2 || echo 0)
  scale=$(best taskset -c "$cpus" ffmpeg -nostdin -threads "$threads" -i "$file" -vf scale=512:288 -f null -)
  decode=$(best taskset -c "$cpus" ffmpeg -nostdin -threads 0 -i "$file" -map 0:v -f null -)
  ours=$(best taskset -c "$cpus" "$app" analyze -q "$file" -o "$tmp/a.txt")
  skip=$(best taskset -c "$cpus" "$app" analyze -q --skip-loop-filter "$file" -o "$tmp/s.txt")
  echo "== $cores cores"
  echo "ffmpeg -threads $threads decode+scale 512x288: $(rate "$scale") frames/s"
  echo "ffmpeg -threads 0 decode only:            $(rate "$decode") frames/s"
  echo "snugfit analyze:                          $(rate "$ours") frames/s ($(echo "100 * $decode / $ours" | bc -l | xargs printf "%.0f") % of decode only)"
  echo "snugfit analyze --skip-loop-filter:       $(rate "$skip") frames/s"
done
/usr/bin/time -f "peak memory of snugfit analyze (all cores): %M KB" "$app" analyze -q "$file" -o "$tmp/a.txt"
paste "$tmp/a.txt" "$tmp/s.txt" | awk 'NR > 1 { d = $2 - $4; if (d < 0) d = -d; s += d; if (d > m) m = d; a += $2 }
  END { printf "skipping the loop filter moves the values by %.3f on average (max %.3f; mean value %.3f)\n", s / (NR - 1), m, a / (NR - 1) }'
