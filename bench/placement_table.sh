#!/usr/bin/env bash
# How visible and audible `snugfit fit`'s edits are, and how far its sound
# runs from the picture, for each placement named, on real clips at -5 %,
# -10 % and +3 %: one markdown table row per clip, ratio and placement.
#   SNUGFIT_BUILD_DIR=build bash bench/placement_table.sh [--keep DIR] [--jobs N] NAME='FIT OPTIONS'... [-- CLIP...]
# e.g.  bash bench/placement_table.sh specified='--planner greedy' new='--planner energy'
# Without CLIP it takes every clip of ../shared/media/video. Figures from
# ../shared/tools/visibility.py and sync.py (Debian's python3 with python3-numpy).
# Columns: motion per edit, as a multiple of the uniform retime's where the
# table below knows it; clicks a minute above the source; join loudness over
# the clip's median power; the most the sound runs early / late, in ms.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
snugfit="$build/bin/snugfit"
tools="${SNUGFIT_SHARED:-$root/../shared}/tools"
placement_arguments "$@"

# Motion per edit of the uniform retime (ffmpeg setpts/atempo), from VISIBILITY.md.
uniform() {
  case "$1 $2" in
    "bbb-0-30s -5%") echo 1.35 ;; "bbb-0-30s -10%") echo 1.58 ;; "bbb-0-30s +3%") echo 1.62 ;;
    "gopro-karma-aerial -5%") echo 1.52 ;; "gopro-karma-aerial -10%") echo 1.42 ;; "gopro-karma-aerial +3%") echo 1.47 ;;
    "mdn-crystal-handheld -5%") echo 5.39 ;; "mdn-crystal-handheld -10%") echo 5.35 ;; "mdn-crystal-handheld +3%") echo 6.0 ;;
    "mdn-talking-head-greenscreen -5%") echo 2.85 ;; "mdn-talking-head-greenscreen -10%") echo 2.95 ;; "mdn-talking-head-greenscreen +3%") echo 2.83 ;;
    "nasa-13013-two-streams -5%") echo 0.387 ;; "nasa-13013-two-streams -10%") echo 0.253 ;; "nasa-13013-two-streams +3%") echo 0.505 ;;
    "tears-of-steel-2s -5%") echo 2.48 ;; "tears-of-steel-2s -10%") echo 2.0 ;; "tears-of-steel-2s +3%") echo 1.69 ;;
    *) echo "" ;;
  esac
}

fit_one() {  # clip ratio variant-index
  local clip="$1" ratio="$2" v="$3" base name
  base="$(basename "${clip%.*}")"
  name="${base}_${ratio}_${names[$v]}"
  # shellcheck disable=SC2086
  if ! "$snugfit" fit "$clip" --target "$ratio" -o "$out/$name.mkv" --crf 16 --preset veryfast --audio-codec pcm_f32le \
    --cuts "$out/$name.v.json" --audio-cuts "$out/$name.a.json" --quiet ${options[$v]} >"$out/$name.log" 2>&1; then
    echo "fit failed: $name (see $out/$name.log)" >&2
    return 0
  fi
  /usr/bin/python3 "$tools/visibility.py" video "$clip" "$out/$name.mkv" >"$out/$name.video.json"
  /usr/bin/python3 "$tools/visibility.py" audio "$clip" "$out/$name.mkv" >"$out/$name.audio.json"
  python3 "$tools/sync.py" "$out/$name.v.json" "$out/$name.a.json" >"$out/$name.sync.json"
}

for clip in "${clips[@]}"; do
  for ratio in -5% -10% +3%; do
    for v in "${!names[@]}"; do
      in_background fit_one "$clip" "$ratio" "$v"
    done
  done
done
wait

echo "| clip | ratio | placement | motion/edit | × uniform | clicks/min | join energy | early / late ms |"
echo "|---|---|---|---|---|---|---|---|"
for clip in "${clips[@]}"; do
  base="$(basename "${clip%.*}")"
  short="${base%%_*}"
  for ratio in -5% -10% +3%; do
    for v in "${!names[@]}"; do
      name="${base}_${ratio}_${names[$v]}"
      [ -f "$out/$name.sync.json" ] || { echo "| $short | $ratio | ${names[$v]} | failed | | | | |"; continue; }
      python3 - "$out/$name" "$short" "$ratio" "${names[$v]}" "$(uniform "$short" "$ratio")" <<'PY'
import json, sys
p, clip, ratio, name, uni = sys.argv[1:6]
v = json.load(open(p + ".video.json")); a = json.load(open(p + ".audio.json")); s = json.load(open(p + ".sync.json"))
m = v["edit_motion_per_edit"]
rel = f"{m / float(uni):.2f}" if uni else ""
print(f"| {clip} | {ratio} | {name} | {m:.3f} | {rel} | {a['clicks_per_min']:.1f} | {a['join_energy_median']:.2f} | "
      f"{s['audio_early_max_ms']:.1f} / {s['audio_late_max_ms']:.1f} |")
PY
    done
  done
done
