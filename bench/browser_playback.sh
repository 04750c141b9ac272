#!/usr/bin/env bash
# Plays files in headless Chromium's <video> element, muted, from start to
# end, and tells for each whether it reached its end, the duration the
# browser read against ffprobe's, the pictures it decoded and dropped
# against the file's count, and every `waiting`, `stalled` and `error`
# event once playback had begun, with any moment the playhead stood still
# for more than a second while it should have moved (a stall the events do
# not tell). Exits 1 when any file does not play through cleanly.
#
# With files given, plays those. Without, makes the 30.5 s spot of
# bench/spot_groups.sh and an all-intra H.264 cut of the same clip, fits the
# spot one frame short and to 30.00 s with --render copy and with
# --render encode and the all-intra cut 2 % short with --render copy, and
# plays the sources and all five outputs.
#   SNUGFIT_BUILD_DIR=build [RATE=1] [CHROMIUM=chromium] bash bench/browser_playback.sh [FILE...]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
snugfit="$build/bin/snugfit"
work="$scratch"
rate="${RATE:-1}"
chromium="${CHROMIUM:-chromium}"
command -v "$chromium" >/dev/null || { echo "$chromium is not installed (Debian's package: chromium)" >&2; exit 1; }

# The page: plays the file its address names after '#', then logs one line,
# "PLAYBACK {json}", and closes, which ends the browser.
cat >"$work/play.html" <<'EOF'
<!doctype html>
<html><body>
<video id="v" muted playsinline></video>
<script>
const v = document.getElementById("v");
const params = new URLSearchParams(location.hash.slice(1));
const report = { ended: false, events: [], stills: [], duration: null };
let started = false, last = -1, still = 0, done = false;
const at = () => Math.round(v.currentTime * 1000) / 1000;
function finish(why) {
  if (done) return;
  done = true;
  report.why = why;
  report.currentTime = at();
  report.duration = v.duration;
  const q = v.getVideoPlaybackQuality();
  report.decoded = q.totalVideoFrames;
  report.dropped = q.droppedVideoFrames;
  if (v.error) report.error = v.error.code + " " + v.error.message;
  console.log("PLAYBACK " + JSON.stringify(report));
  setTimeout(() => window.close(), 50);
}
v.addEventListener("playing", () => { started = true; });
for (const name of ["waiting", "stalled", "error"])
  v.addEventListener(name, () => { if (started || name === "error") report.events.push(name + " at " + at()); });
v.addEventListener("error", () => finish("error"));
v.addEventListener("ended", () => { report.ended = true; finish("ended"); });
v.addEventListener("loadedmetadata", () => {
  setTimeout(() => finish("timeout"), (v.duration / v.playbackRate + 20) * 1000);
});
// The playhead should move between two looks 250 ms apart; a second
// without moving counts as one still stretch.
setInterval(() => {
  if (!started || v.paused || v.ended) return;
  const t = v.currentTime;
  if (t === last) {
    if (++still === 4) report.stills.push("still at " + at());
  } else {
    still = 0;
  }
  last = t;
}, 250);
v.playbackRate = Number(params.get("rate"));
v.defaultPlaybackRate = v.playbackRate;
v.src = params.get("src");
v.play().catch((e) => { report.events.push("play() refused: " + e.message); finish("refused"); });
</script>
</body></html>
EOF

# Plays FILE and prints one line about it; fails when it did not play through.
play() {
  local file probe_duration frames seconds log
  file="$(realpath "$1")"
  probe_duration=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$file")
  frames=$(frame_count "$file" | head -1 | cut -d, -f1)
  seconds=$(awk -v d="$probe_duration" -v r="$rate" 'BEGIN { printf "%d", d / r + 60 }')
  log="$work/chromium.log"
  timeout "$seconds" "$chromium" --headless --no-sandbox --mute-audio --autoplay-policy=no-user-gesture-required \
    --enable-logging=stderr --v=0 --user-data-dir="$work/profile" \
    "file://$work/play.html#src=$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote("file://" + sys.argv[1]))' "$file")&rate=$rate" \
    >"$log" 2>&1 || true
  python3 - "$(basename "$1")" "$log" "$probe_duration" "$frames" <<'EOF'
import json, re, sys
name, log, probe_duration, frames = sys.argv[1], sys.argv[2], float(sys.argv[3]), int(sys.argv[4])
found = [l for l in open(log, errors="replace") if '"PLAYBACK ' in l]
if not found:
    print(f"{name}: no report from the page (the browser was stopped or failed)")
    sys.exit(1)
r = json.loads(re.search(r'"PLAYBACK (.*)", source:', found[-1]).group(1).replace('\\"', '"'))
trouble = r["events"] + r["stills"] + ([r["error"]] if "error" in r else [])
clean = r["ended"] and not trouble
# NaN (nothing read) comes through JSON as null.
duration = f"{r['duration']:.3f} s" if isinstance(r["duration"], (int, float)) else "unknown"
print(f"{name}: {'played to the end' if r['ended'] else 'stopped (' + r['why'] + ') at ' + str(r['currentTime']) + ' s'}, "
      f"duration {duration} (ffprobe {probe_duration:.3f}), {r['decoded']} of {frames} pictures decoded, "
      f"{r['dropped']} dropped; {'; '.join(trouble) if trouble else 'no waiting, stall or error'}")
sys.exit(0 if clean else 1)
EOF
}

files=("$@")
if [ "${#files[@]}" -eq 0 ]; then
  clip="$root/../shared/media/video/bbb-0-30s_720p24_vp8-vorbis.webm"
  [ -f "$clip" ] || clip="/work/shared/media/video/bbb-0-30s_720p24_vp8-vorbis.webm"
  make_spot "$work/spot.mp4" "$clip"
  ffmpeg -nostdin -v error -y -i "$clip" -vf scale=1920:1080,fps=25 -c:v libx264 -preset medium -x264-params keyint=1 -c:a aac \
    "$work/intra.mp4"
  for render in copy encode; do
    "$snugfit" fit "$work/spot.mp4" --target -0.04s --render "$render" -o "$work/spot-frame-$render.mp4" --quiet
    "$snugfit" fit "$work/spot.mp4" --target 30.00 --render "$render" -o "$work/spot-30s-$render.mp4" --quiet
  done
  "$snugfit" fit "$work/intra.mp4" --target -2% --render copy -o "$work/intra-copy.mp4" --quiet
  files=("$work"/spot.mp4 "$work"/spot-frame-{copy,encode}.mp4 "$work"/spot-30s-{copy,encode}.mp4 "$work"/intra{,-copy}.mp4)
fi
failed=0
for f in "${files[@]}"; do
  play "$f" || failed=1
done
exit "$failed"
