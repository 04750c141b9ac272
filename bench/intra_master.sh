#!/usr/bin/env bash
# A ProRes 422 HQ master (1920x1080, made here from a shared clip, with PCM
# sound) fitted 2 % short, against the uniform retime a user would otherwise
# run (ffmpeg setpts, the same codec and profile): the fit's time as a share
# of the retime's, and the share of the output's picture packets that are,
# byte for byte, packets of the source; the same for the fit with every
# picture encoded again (--render encode). Every output is decoded with
# `ffmpeg -xerror`, and any message it prints is shown. The goals: at least
# 90 % of the picture packets the source's own, in at most 0.30x the
# retime's time.
#   SNUGFIT_BUILD_DIR=build [CORES=all|0-1] [CLIP_SECONDS=30] bash bench/intra_master.sh [SHARED_CLIP]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
snugfit="$build/bin/snugfit"
work="$scratch"
clip="${1:-$root/../shared/media/video/bbb-0-30s_720p24_vp8-vorbis.webm}"
[ -f "$clip" ] || clip="/work/shared/media/video/bbb-0-30s_720p24_vp8-vorbis.webm"
seconds="${CLIP_SECONDS:-30}"
cores="${CORES:-all}"
[ "$cores" = all ] && cores="0-$(($(nproc) - 1))"
master="$work/master.mov"
ffmpeg -nostdin -v error -y -i "$clip" -t "$seconds" -vf scale=1920:1080 -c:v prores_ks -profile:v 3 -c:a pcm_s24le "$master"
rate="$(ffprobe -v error -select_streams v:0 -show_entries stream=r_frame_rate -of default=nw=1:nk=1 "$master")"
frames=$(frame_count "$master")

wall_and_cpu() {
  /usr/bin/time -f "%e %U %S" -o "$work/time.txt" "$@" >/dev/null 2>&1
  awk '{ printf "%.2f %.2f\n", $1, $2 + $3 }' "$work/time.txt"
}

read -r retime retimeCpu < <(wall_and_cpu taskset -c "$cores" ffmpeg -nostdin -v error -y -i "$master" -filter:v "setpts=PTS/1.0204" -r "$rate" \
  -filter:a atempo=1.0204 -c:v prores_ks -profile:v 3 -c:a pcm_s24le "$work/retime.mov")
read -r fit fitCpu < <(wall_and_cpu taskset -c "$cores" "$snugfit" fit "$master" --target -2% -o "$work/fit.mov" --quiet \
  --summary "$work/fit.json")
read -r enc encCpu < <(wall_and_cpu taskset -c "$cores" "$snugfit" fit "$master" --target -2% -o "$work/encoded.mov" --quiet --render encode)
copied=$(python3 -c 'import json, sys; r = json.load(open(sys.argv[1]))["render"]; print(r["copied"], "copied,", r["encoded"], "encoded")' "$work/fit.json")
echo "master: $frames frames of 1920x1080 ProRes 422 HQ at $rate, cores $cores"
echo "ffmpeg retime: ${retime} s (CPU ${retimeCpu} s); $(clean_decode "$work/retime.mov")"
echo "snugfit fit -2 %: ${fit} s (CPU ${fitCpu} s), ratio $(ratio "$fit" "$retime") (goal 0.30), CPU ratio $(ratio "$fitCpu" "$retimeCpu"); $copied; $(clean_decode "$work/fit.mov")"
echo "picture packets of the fit that are the source's own: $(own_packets "$master" "$work/fit.mov") (goal 90 %)"
echo "snugfit fit -2 % --render encode: ${enc} s (CPU ${encCpu} s), ratio $(ratio "$enc" "$retime"); $(clean_decode "$work/encoded.mov")"
echo "picture packets of that fit that are the source's own: $(own_packets "$master" "$work/encoded.mov")"
