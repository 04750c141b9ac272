#!/usr/bin/env bash
# A 30.5 s 1080p25 H.264 spot (x264 medium, 2 s closed groups, 3 B-frames,
# AAC; made here from a shared clip) fitted one frame short and to 30.00 s
# with --render copy, against the uniform retime a user would otherwise run
# (ffmpeg setpts, libx264 medium): each fit's time as a share of the
# retime's, the share of the output's picture packets that are, byte for
# byte, packets of the source, and the messages of an `ffmpeg -xerror` decode.
#   SNUGFIT_BUILD_DIR=build [CORES=all|0-1] bash bench/spot_groups.sh [SHARED_CLIP]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
snugfit="$build/bin/snugfit"
work="$scratch"
clip="${1:-$root/../shared/media/video/bbb-0-30s_720p24_vp8-vorbis.webm}"
[ -f "$clip" ] || clip="/work/shared/media/video/bbb-0-30s_720p24_vp8-vorbis.webm"
cores="${CORES:-all}"
[ "$cores" = all ] && cores="0-$(($(nproc) - 1))"
spot="$work/spot.mp4"
# 30.5 s: the clip's 30 s and its last half second again.
ffmpeg -nostdin -v error -y -stream_loop 1 -i "$clip" -t 30.5 -vf scale=1920:1080,fps=25 -c:v libx264 -preset medium -g 50 -bf 3 \
  -c:a aac "$spot"
frames=$(frame_count "$spot")

wall() {
  /usr/bin/time -f "%e" -o "$work/time.txt" "$@" >/dev/null 2>&1
  cat "$work/time.txt"
}

retime=$(wall taskset -c "$cores" ffmpeg -nostdin -v error -y -i "$spot" -filter:v "setpts=PTS*1499/1500" -r 25 -filter:a atempo=1.0006667 \
  -c:v libx264 -preset medium -c:a aac "$work/retime.mp4")
echo "spot: $frames frames of 1920x1080 H.264 at 25 fps (2 s groups, 3 B-frames), cores $cores"
echo "ffmpeg retime: ${retime} s"
for target in "-0.04s" "30.00"; do
  t=$(wall taskset -c "$cores" "$snugfit" fit "$spot" --target "$target" --render copy -o "$work/fit.mp4" --quiet)
  echo "snugfit fit to $target --render copy: ${t} s, ratio $(ratio "$t" "$retime"); own packets $(own_packets "$spot" "$work/fit.mp4"); $(clean_decode "$work/fit.mp4")"
done
