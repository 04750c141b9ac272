#!/usr/bin/env bash
# Clicks and join loudness of `snugfit fit` on real clips, with the default
# audio joins and with each extra setting given, at -5 %, -10 % and +3 %: one
# table row per clip, ratio and setting.
#   SNUGFIT_BUILD_DIR=build bash bench/join_clicks.sh [--keep DIR] [--jobs N] [--set 'KEY=VALUE[ KEY=VALUE...]']... [CLIP]...
# Each --set is one setting of the table: one or more KEY=VALUE overrides,
# separated by blanks, applied together. Without CLIP it takes every clip of
# ../shared/media/video. The figures come from ../shared/tools/visibility.py
# (Debian's python3 with python3-numpy); join_energy_vs_default is a setting's
# median join loudness over the default's on the same clip and ratio, and
# start_clicks counts the clicks in the output's first 20 ms (where no join
# lies: a source whose sound starts after its container's start, as Vorbis
# after its priming, begins with a few milliseconds of silence);
# clicks_at_joins counts those within half a crossfade and 3 ms of an audio
# join (the rest are the source's own sounds, which the click finder counts
# or not depending on where its analysis blocks fall); hard_joins counts the
# audio edits that the track holds without a crossfade.
# --keep DIR leaves the fits and their cut lists there, for looking at clicks;
# --jobs N runs N fits at a time (default 4: the machine is shared).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
snugfit="$build/bin/snugfit"
tool="$root/../shared/tools/visibility.py"
keep=""
jobs=4
variants=("default")
clips=()
while [ "$#" -gt 0 ]; do
  case "$1" in
    --keep) keep="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    --set) variants+=("$2"); shift 2 ;;
    *) clips+=("$1"); shift ;;
  esac
done
if [ "${#clips[@]}" -eq 0 ]; then
  [ -d "$root/../shared/media/video" ] || { echo "no clips given and ../shared/media/video is absent" >&2; exit 1; }
  clips=("$root"/../shared/media/video/*)
fi
out="${keep:-$scratch}"
mkdir -p "$out"

fit_one() {  # clip ratio variant-index
  local clip="$1" ratio="$2" v="$3" name
  name="$(basename "${clip%.*}")_${ratio}_$v"
  local set=() kv
  if [ "${variants[$v]}" != default ]; then
    for kv in ${variants[$v]}; do set+=(--set "$kv"); done
  fi
  "$snugfit" fit "$clip" --target "$ratio" -o "$out/$name.mkv" --crf 16 --preset veryfast --audio-codec pcm_f32le \
    --cuts "$out/$name.v.json" --audio-cuts "$out/$name.a.json" --quiet "${set[@]}" >/dev/null
  /usr/bin/python3 "$tool" audio "$clip" "$out/$name.mkv" >"$out/$name.audio.json"
}

for clip in "${clips[@]}"; do
  for ratio in -5% -10% +3%; do
    for v in "${!variants[@]}"; do
      in_background fit_one "$clip" "$ratio" "$v"
    done
  done
done
wait

echo "| clip | target | setting | clicks_per_min | start_clicks | clicks_at_joins | hard_joins | join_energy_median | join_energy_vs_default |"
echo "|---|---|---|---|---|---|---|---|---|"
for clip in "${clips[@]}"; do
  for ratio in -5% -10% +3%; do
    base="$out/$(basename "${clip%.*}")_${ratio}_0.audio.json"
    for v in "${!variants[@]}"; do
      name="$(basename "${clip%.*}")_${ratio}_$v"
      /usr/bin/python3 - "$out/$name.audio.json" "$base" "$out/$name.a.json" "$(basename "$clip" | cut -d_ -f1)" "$ratio" "${variants[$v]}" <<'PY'
import json, sys
d, b, cuts = (json.load(open(p)) for p in sys.argv[1:4])
ticks = 254016000000
# Where each audio join lies in the output: the edits before it removed or
# repeated their durations.
joins, shift = [], 0.0
for c in cuts["cuts"]:
    t, n, half = c["time"] / ticks, c["duration"] / ticks, c["transitionDuration"] / ticks / 2
    repeat = c["type"] in (2, 4)
    joins.append((t + shift + n if repeat else t - n - shift, half, c["type"] in (3, 4)))
    shift += n
times = d.get("click_times_s", [])
at_joins = sum(1 for t in times if any(abs(t - j) <= h + 0.003 for j, h, _ in joins))
e, eb = d.get("join_energy_median"), b.get("join_energy_median")
vs = round(e / eb, 2) if e is not None and eb else None
print("| %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (sys.argv[4], sys.argv[5], sys.argv[6], d.get("clicks_per_min"), sum(1 for t in times if t < 0.02),
                                                        at_joins, sum(1 for _, _, hard in joins if hard), e, vs))
PY
    done
  done
done
