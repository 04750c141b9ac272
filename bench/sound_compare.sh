#!/usr/bin/env bash
# How the fitted sound compares with a uniform time stretch of the whole
# sound: `snugfit fit --sound splice|stretch|auto` beside FFmpeg's atempo and
# the Rubber Band program (its R3 engine, offline), on every clip of
# ../shared/media/video and ../shared/media/audio at -5 %, -10 % and +3 %.
#   [SNUGFIT_BUILD_DIR=build] [SNUGFIT_SHARED=../shared] bash bench/sound_compare.sh [--keep DIR] [--jobs N] [CLIP]...
# Each cell is clicks a minute above the source's (visibility.py audio), the
# onset F-measure where the source has 30 onsets or more (onsets.py, n the
# source's onsets) and the wall seconds of the run. The fits render their
# pictures too (--crf 35 --preset ultrafast, float PCM sound; .wav for clips
# without pictures); atempo and Rubber Band stretch the first audio stream
# alone by the nominal ratio (their time includes decoding it), and are
# measured against the source's sound. Onsets of a fit follow its time map:
# the video cut list where there are pictures, else the audio cut list with
# each stretch in it spread over 50 ms pieces.
# Needs Debian's rubberband-cli and aubio-tools, and python3-numpy.
# --keep DIR leaves the outputs and measures there; --jobs N runs N at a time
# (default 3: the machine is shared, and the times are taken side by side).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
snugfit="$build/bin/snugfit"

shared="${SNUGFIT_SHARED:-$root/../shared}"
tools="$shared/tools"
keep=""
jobs=3
clips=()
while [ "$#" -gt 0 ]; do
  case "$1" in
    --keep) keep="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    *) clips+=("$1"); shift ;;
  esac
done
for tool in rubberband aubioonset ffmpeg; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: apt-get install rubberband-cli aubio-tools ffmpeg" >&2; exit 1; }
done
case "$(rubberband --help 2>&1 || true)" in *--fine*) ;; *)
  echo "this rubberband has no R3 engine (-3, --fine): 3.0 or later is needed" >&2; exit 1 ;; esac
[ -x "$snugfit" ] || { echo "$snugfit is missing: build first (scripts/build.sh)" >&2; exit 1; }
if [ "${#clips[@]}" -eq 0 ]; then
  [ -d "$shared/media/video" ] || { echo "no clips given and $shared/media/video is absent" >&2; exit 1; }
  clips=("$shared"/media/video/* "$shared"/media/audio/*)
fi
out="${keep:-$scratch}"
mkdir -p "$out"
ratios=(-5% -10% +3%)
methods=(splice stretch auto atempo rubberband)

factor() {  # -5% -> 0.95
  awk -v r="${1%\%}" 'BEGIN { printf "%.4f", 1 + r / 100 }'
}

has_video() {  # pictures other than cover art
  ffprobe -v error -select_streams v -show_entries stream=index:stream_disposition=attached_pic -of csv=p=0 "$1" | grep -q ',0$'
}

# The audio cut list of a sound-only fit as a cut list onsets.py can map
# through: its cuts, and each stretch as removals (or repeats) of its share
# every 50 ms, so that a time inside it lands within a few milliseconds of
# where the stretch puts it.
audio_map() {  # audio-cuts.json out.json
  /usr/bin/python3 - "$1" "$2" <<'PY'
import json, math, sys
ticks = 254016000000
d = json.load(open(sys.argv[1]))
cuts = list(d["cuts"])
for s in d.get("stretches", []):
    span = s["sourceEnd"] - s["sourceStart"]
    change = span - (s["end"] - s["start"])
    n = max(1, math.ceil(span / 0.05))
    for i in range(n):
        cuts.append({"type": 1 if change > 0 else 2, "time": round((s["sourceStart"] + (i + 0.5) * span / n) * ticks),
                     "duration": round(abs(change) / n * ticks)})
json.dump({"cuts": cuts}, open(sys.argv[2], "w"))
PY
}

stretch_atempo() {  # src factor out.wav
  ffmpeg -nostdin -v error -y -i "$1" -map 0:a:0 -filter:a "atempo=$(awk -v f="$2" 'BEGIN { printf "%.6f", 1 / f }')" -c:a pcm_f32le "$3"
}

stretch_rubberband() {  # src factor out.wav
  ffmpeg -nostdin -v error -y -i "$1" -map 0:a:0 -c:a pcm_f32le "$3.in.wav"
  rubberband -3 -q -t "$2" "$3.in.wav" "$3" 2>/dev/null
  rm -f "$3.in.wav"
}

run_one() {  # clip ratio method
  local clip="$1" ratio="$2" method="$3" name f o start end map=()
  name="$(basename "${clip%.*}")_${ratio}_$method"
  f="$(factor "$ratio")"
  start=$(date +%s.%N)
  case "$method" in
    atempo) o="$out/$name.wav"; stretch_atempo "$clip" "$f" "$o" ;;
    rubberband) o="$out/$name.wav"; stretch_rubberband "$clip" "$f" "$o" ;;
    *)
      if has_video "$clip"; then
        o="$out/$name.mkv"
        "$snugfit" fit "$clip" --target "$ratio" -o "$o" --sound "$method" --crf 35 --preset ultrafast \
          --audio-codec pcm_f32le --cuts "$out/$name.v.json" --quiet >/dev/null
        map=(--cuts "$out/$name.v.json")
      else
        o="$out/$name.wav"
        "$snugfit" fit "$clip" --target "$ratio" -o "$o" --sound "$method" --audio-codec pcm_f32le \
          --audio-cuts "$out/$name.a.json" --quiet >/dev/null
        audio_map "$out/$name.a.json" "$out/$name.map.json"
        map=(--cuts "$out/$name.map.json")
      fi
      ;;
  esac
  end=$(date +%s.%N)
  [ "${#map[@]}" -gt 0 ] || map=(--uniform "$f")
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f\n", b - a }' >"$out/$name.seconds"
  /usr/bin/python3 "$tools/visibility.py" audio "$clip" "$o" >"$out/$name.audio.json"
  /usr/bin/python3 "$tools/onsets.py" "$clip" "$o" "${map[@]}" >"$out/$name.onsets.json"
}

for clip in "${clips[@]}"; do
  for ratio in "${ratios[@]}"; do
    for method in "${methods[@]}"; do
      in_background run_one "$clip" "$ratio" "$method"
    done
  done
done
wait

short_name() {  # bbb-0-30s_720p24_vp8-vorbis.webm -> bbb-0-30s; music_kevin-macleod-...mp3 -> music-kevin
  local n
  n="$(basename "${1%.*}")"
  case "$n" in
    music_* | speech_*) local rest="${n#*_}"; rest="${rest#librispeech-}"; echo "${n%%_*}-${rest%%-*}" ;;
    *) echo "${n%%_*}" ;;
  esac
}

echo "| clip | target | splice | stretch | auto | atempo | Rubber Band R3 |"
echo "|---|---|---|---|---|---|---|"
for clip in "${clips[@]}"; do
  for ratio in "${ratios[@]}"; do
    row="| $(short_name "$clip") | $ratio |"
    for method in "${methods[@]}"; do
      name="$out/$(basename "${clip%.*}")_${ratio}_$method"
      row+=" $(/usr/bin/python3 - "$name.audio.json" "$name.onsets.json" "$(cat "$name.seconds")" <<'PY'
import json, sys
a, o = (json.load(open(p)) for p in sys.argv[1:3])
f = " · F %.2f (%d)" % (o["f_measure"], o["source_onsets"]) if o["source_onsets"] >= 30 else ""
print("%s%s · %s s" % (a.get("clicks_per_min", "silent"), f, sys.argv[3]))
PY
) |"
    done
    echo "$row"
  done
done
