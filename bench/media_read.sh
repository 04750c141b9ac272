#!/usr/bin/env bash
# The media engine's read speed against the ffmpeg program on the same file,
# on 2 cores and on all cores:
#   ffmpeg -threads 2 -i FILE -vf scale=512:288 -f null -   (decode + scale)
#   ffmpeg -threads 0 -i FILE -map 0:v -f null -            (decode only)
#   media_read_bench FILE frameat|pipeline 512x288
# Without FILE, makes a 20 s 1080p25 H.264 clip (testsrc2, x264 medium, crf 20).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${SNUGFIT_BUILD_DIR:-$root/build}"
bench="$build/bench/media_read_bench"
file="${1:-}"
if [ -z "$file" ]; then
  file="$(mktemp -d)/clip1080.mp4"
  ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=1920x1080:r=25 -t 20 -c:v libx264 -preset medium -crf 20 -pix_fmt yuv420p "$file"
fi
all=$(nproc)
fps() {  # frames per second from ffmpeg's -benchmark output
  local start end
  start=$(date +%s.%N); "$@" >/dev/null 2>&1; end=$(date +%s.%N)
  local frames
  frames=$(ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$file")
  echo "$frames / ($end - $start)" | bc -l | xargs printf "%.1f frames/s"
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
