#!/usr/bin/env bash
# The placement's goals measured: for each placement named, `snugfit fit` on
# real clips at one frame short, -1, -3, -5, -10 %, +3 % and +5 %, each fit's
# edits costed from its cut list, and the fits from -20 % to +20 % only made.
#   SNUGFIT_BUILD_DIR=build bash bench/placement_goals.sh [--keep DIR] [--jobs N] NAME='FIT OPTIONS'... [-- CLIP...]
# e.g.  bash bench/placement_goals.sh default='' energy='--planner energy'
# Without CLIP it takes every clip of ../shared/media/video ($SNUGFIT_SHARED
# names another shared folder). Figures from bench/placement_goals.py, which
# uses ../shared/tools/visibility.py (Debian's python3 with python3-numpy):
# the cost per edit over a uniform edit's (whole-frame and local measures),
# how far the sound runs early / late, the densest second over the mean edit
# rate, repeats that show a picture three times where the source moves; then
# the medians per ratio against the goals and every fit that misses one.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
snugfit="$build/bin/snugfit"
shared="${SNUGFIT_SHARED:-$root/../shared}"
export SNUGFIT_SHARED="$shared"
placement_arguments "$@"

# One frame short: the frame's length in seconds, rounded up at the 7th
# decimal so that the target, aligned down to the frame grid, loses exactly one.
one_frame_short() {
  local rate
  rate=$(ffprobe -v error -select_streams v:0 -show_entries stream=r_frame_rate -of csv=p=0 "$1")
  awk -v r="$rate" 'BEGIN { split(r, q, "/"); printf "-%.7fs\n", int(q[2] / q[1] * 1e7 + 1) / 1e7 }'
}

fit_one() {  # clip ratio variant-index [range]
  local clip="$1" ratio="$2" v="$3" range="${4:-}" base name target
  base="$(basename "${clip%.*}")"
  name="${base}_${range:+range}${ratio}_${names[$v]}"
  target="$ratio"
  [ "$ratio" = 1f ] && target="$(one_frame_short "$clip")"
  # A quick encode: the figures come from the cut lists, not from the pictures.
  # shellcheck disable=SC2086
  if ! "$snugfit" fit "$clip" --target="$target" -o "$out/$name.mkv" --crf 35 --preset ultrafast \
    --cuts "$out/$name.v.json" --audio-cuts "$out/$name.a.json" --quiet ${options[$v]} >"$out/$name.log" 2>&1; then
    rm -f "$out/$name.v.json" "$out/$name.a.json"
    touch "$out/$name.failed"
  fi
  rm -f "$out/$name.mkv"
}

queue() { in_background fit_one "$@"; }
for clip in "${clips[@]}"; do
  for v in "${!names[@]}"; do
    for ratio in 1f -1% -3% -5% -10% +3% +5%; do queue "$clip" "$ratio" "$v"; done
    for ratio in -20% -15% +15% +20%; do queue "$clip" "$ratio" "$v" range; done
  done
done
wait

/usr/bin/python3 "$root/bench/placement_goals.py" "$out" "${names[@]}" -- "${clips[@]}"
