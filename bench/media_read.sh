#!/usr/bin/env bash
# The media engine's read speed against the ffmpeg program on the same file,
# on 2 cores and on all cores:
#   ffmpeg -threads 2 -i FILE -vf scale=512:288 -f null -   (decode + scale)
#   ffmpeg -threads 0 -i FILE -map 0:v -f null -            (decode only)
#   media_read_bench FILE frameat|pipeline 512x288
# Without FILE, makes a 20 s 1080p25 H.264 clip (testsrc2, x264 medium, crf 20).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
bench="$build/bench/media_read_bench"
file="${1:-}"
if [ -z "$file" ]; then
  file="$scratch/clip1080.mp4"
  make_clip "$file" 20 -c:v libx264 -preset medium -crf 20
fi
all=$(nproc)
frames=$(frame_count "$file")
fps() {  # frames per second of the command, by the wall clock
  echo "$frames / $(wall_seconds "$@")" | bc -l | xargs printf "%.1f frames/s"
}
for cores in 2 "$all"; do
  cpus="0-$((cores - 1))"
  echo "== $cores cores"
  echo "ffmpeg decode+scale: $(fps taskset -c "$cpus" ffmpeg -nostdin -threads "$([ "$cores" = 2 ] && echo 2 || echo 0)" -i "$file" -vf scale=512:288 -f null -)"
  echo "ffmpeg decode only:  $(fps taskset -c "$cpus" ffmpeg -nostdin -threads 0 -i "$file" -map 0:v -f null -)"
  taskset -c "$cpus" "$bench" "$file" frameat 512x288
  taskset -c "$cpus" "$bench" "$file" pipeline 512x288 "$cores"
  taskset -c "$cpus" "$bench" "$file" pipeline 512x288 "$cores" skiploop
done
