#!/usr/bin/env bash
# Runs the same fits with two builds of snugfit and compares what they write,
# byte for byte: the outputs, every side file and the messages (less the
# wall time). Summaries are compared less the keys NEW_SUMMARY_KEYS lists
# (keys the newer build adds); cut lists in full, and where they differ the
# differing fields are listed. Matroska and WebM files, whose muxer writes
# random UIDs, count as the same when at most 32 bytes differ and every
# decoded frame is the same.
#
#   scripts/compare-fit-outputs.sh REF_SNUGFIT NEW_SNUGFIT WORKDIR [MEDIA_DIR]
#
# FIT_ARGS (default none) are added to every fit of both builds: to compare
# one placement, such as FIT_ARGS="--planner greedy".
# NEW_FIT_ARGS (default none) are added to every fit of the newer build: to
# compare a changed default with the options that give the old one, such as
# NEW_FIT_ARGS="--planner greedy".
#
# MEDIA_DIR (default /work/shared/media) holds video/ and audio/ clips. Runs
# three fits at a time. Prints one line per case and a last line
# "same: N, differ: M"; exits 1 when anything differs.
set -uo pipefail
ref=$1 new=$2 work=$3 media=${4:-/work/shared/media}
NEW_SUMMARY_KEYS=${NEW_SUMMARY_KEYS:-status,error}
mkdir -p "$work"
cases="$work/cases.txt"
: >"$cases"
# name|target|extension|side outputs|inputs...
for f in "$media"/video/*; do
  b=$(basename "${f%.*}")
  for t in -5% +3%; do
    echo "$b$t|$t|mp4|cuts audio-cuts summary otio mlt edl actions report|$f" >>"$cases"
  done
done
for f in "$media"/audio/*; do
  b=$(basename "${f%.*}")
  echo "$b-5%|-5%|wav|audio-cuts summary otio|$f" >>"$cases"
done
v=("$media"/video/*)
echo "join+3%|+3%|mp4|cuts audio-cuts summary mlt|${v[0]}|${v[5]}" >>"$cases"
echo "demo|18s|mp4|cuts audio-cuts summary|demo:" >>"$cases"
# Fits that fail: a target the planner cannot reach, with and without pictures.
a=("$media"/audio/*)
echo "unreachable-60%|-60%|mp4|cuts summary|demo:duration=4,size=64x36" >>"$cases"
echo "unreachable-sound-60%|-60%|wav|audio-cuts summary|${a[2]}" >>"$cases"
# fit --each: the outputs land in a folder (its summary holds wall times: not compared).
echo "each-5%|-5%|mp4|each|${v[3]}|${v[5]}|$media/video/missing.mp4" >>"$cases"

run_case() {
  local build=$1 line=$2
  IFS='|' read -r name target ext sides rest <<<"$line"
  IFS='|' read -r -a inputs <<<"$rest"
  local d="$work/$build/$name"
  rm -rf "$d"; mkdir -p "$d"
  local args=(fit "${inputs[@]}" --target "$target" -o "$d/out.$ext")
  [ "$sides" = each ] && args=(fit --each "${inputs[@]}" --target "$target" -o "$d/out" --jobs 1)
  for s in $sides; do
    case $s in
      cuts) args+=(--cuts "$d/cuts.json");;
      audio-cuts) args+=(--audio-cuts "$d/audio-cuts.json");;
      summary) args+=(--summary "$d/summary.json");;
      otio) args+=(--otio "$d/out.otio");;
      mlt) args+=(--mlt "$d/out.mlt");;
      edl) args+=(--edl "$d/out.edl");;
      actions) args+=(--actions "$d/actions.txt");;
      report) args+=(--report "$d/report.html");;
    esac
  done
  local exe=$ref; [ "$build" = new ] && exe=$new
  # shellcheck disable=SC2206 # the extra options are words
  [ -n "${FIT_ARGS:-}" ] && args+=($FIT_ARGS)
  [ "$build" = new ] && [ -n "${NEW_FIT_ARGS:-}" ] && args+=($NEW_FIT_ARGS)
  # The run's folder differs between the builds: messages name it as DIR.
  "$exe" "${args[@]}" 2>&1 | sed -e "s|$d|DIR|g" -e 's/ in [0-9.]* s$/ in T s/' -e 's/, [0-9.]* s$/, T s/' >"$d/messages.txt"
  echo "${PIPESTATUS[0]}" >"$d/exit.txt"
}
export -f run_case
export ref new work FIT_ARGS NEW_FIT_ARGS
# COMPARE_ONLY=1: compare what an earlier call left in WORKDIR.
if [ -z "${COMPARE_ONLY:-}" ]; then
  while IFS= read -r line; do
    printf 'ref\0%s\0new\0%s\0' "$line" "$line"
  done <"$cases" | xargs -0 -n 2 -P 3 bash -c 'run_case "$0" "$1"'
fi

same=0 differ=0
while IFS= read -r line; do
  name=${line%%|*}
  r="$work/ref/$name" n="$work/new/$name" bad=()
  for f in $(cd "$r" && find . -type f | sed 's|^\./||' | sort); do
    if [ ! -e "$n/$f" ]; then bad+=("$f missing"); continue; fi
    case $f in
      summary.json)
        /usr/bin/python3 - "$r/$f" "$n/$f" "$NEW_SUMMARY_KEYS" <<'PY' || bad+=("$f")
import json, sys
# The run's folder is in the text (the output's name): the same in both.
# The commas that end lines move when keys are added: not compared.
a = [l.rstrip(",") for l in open(sys.argv[1]).read().replace("/ref/", "/new/").splitlines()]
b = [l.rstrip(",") for l in open(sys.argv[2]).read().splitlines()
     if not any(l.startswith('  "%s":' % k) for k in sys.argv[3].split(','))]
sys.exit(0 if a == b else 1)
PY
        ;;
      *cuts.json)
        if ! cmp -s "$r/$f" "$n/$f"; then
          why=$(/usr/bin/python3 - "$r/$f" "$n/$f" <<'PY'
import json, sys
a, b = (json.load(open(p)) for p in sys.argv[1:3])
out = []
if len(a["cuts"]) != len(b["cuts"]): out.append("count %d -> %d" % (len(a["cuts"]), len(b["cuts"])))
fields = {}
for x, y in zip(a["cuts"], b["cuts"]):
    for k in x:
        if x[k] != y.get(k): fields[k] = fields.get(k, 0) + 1
out += ["%s in %d cut(s)" % kv for kv in sorted(fields.items())]
mix = [abs(x["crossfadeMix"] - y["crossfadeMix"]) for x, y in zip(a["cuts"], b["cuts"]) if x["crossfadeMix"] != y["crossfadeMix"]]
if mix: out.append("crossfadeMix differs by %.3g at most" % max(mix))
print(", ".join(out) or "same values, other text")
PY
)
          bad+=("$f: $why")
        fi;;
      report.html) cmp -s <(sed "s|$work/ref/|$work/new/|g" "$r/$f") "$n/$f" || bad+=("$f");;
      # The Matroska muxer writes random UIDs (32 bytes differ between any
      # two runs of one build): the rest of the bytes and every decoded packet.
      *.webm|*.mkv)
        if ! cmp -s "$r/$f" "$n/$f"; then
          differing=$(cmp -l "$r/$f" "$n/$f" 2>/dev/null | wc -l)
          a=$(ffmpeg -v error -i "$r/$f" -map 0 -f framemd5 - | md5sum)
          b=$(ffmpeg -v error -i "$n/$f" -map 0 -f framemd5 - | md5sum)
          [ "$differing" -le 32 ] && [ "$a" = "$b" ] || bad+=("$f")
        fi;;
      *) cmp -s "$r/$f" "$n/$f" || bad+=("$f");;
    esac
  done
  if [ ${#bad[@]} -eq 0 ]; then same=$((same + 1)); echo "same    $name"
  else differ=$((differ + 1)); printf 'differ  %s: %s\n' "$name" "$(IFS=';'; echo "${bad[*]}")"; fi
done <"$work/cases.txt"
echo "same: $same, differ: $differ"
[ "$differ" -eq 0 ]
