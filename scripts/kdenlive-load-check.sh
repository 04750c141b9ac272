#!/usr/bin/env bash
# Opens a Kdenlive project (as `snugfit fit --kdenlive` writes it) in
# Kdenlive on a virtual X display, the way a user would, and reports what
# Kdenlive made of it: its complaints while loading, a screenshot of the
# window, and the timeline as Kdenlive saves it back (clips per track and
# the timeline's length in frames).
#
#   scripts/kdenlive-load-check.sh PROJECT.kdenlive [OUT_DIR]
#
# Needs kdenlive, Xvfb, xdotool and dbus-run-session (Debian: kdenlive xvfb
# xdotool dbus; about 140 MB with --no-install-recommends, so it is not in
# scripts/install-deps.sh). The project is copied into OUT_DIR (default: a
# new temporary folder) and opened from there, so the file itself is never
# touched; Kdenlive runs with a fresh home folder of its own. Run one check
# at a time: two Kdenlives started together take each other for a crash.
# Exit status: 0 when Kdenlive loaded the project without a complaint, 1
# when it complained, 2 when it could not be run.
set -u

project=${1:?usage: $0 PROJECT.kdenlive [OUT_DIR]}
out=${2:-$(mktemp -d /tmp/kdenlive-check.XXXXXX)}
for tool in kdenlive Xvfb xdotool dbus-run-session ffmpeg; do
    command -v "$tool" >/dev/null || { echo "kdenlive-load-check: $tool is not installed" >&2; exit 2; }
done
mkdir -p "$out/home" && chmod 700 "$out/home"
copy="$out/$(basename "$project")"
cp "$project" "$copy"

# A display nobody else uses.
display=90
while [ -e "/tmp/.X$display-lock" ]; do display=$((display + 1)); done
Xvfb ":$display" -screen 0 1600x1000x24 -nolisten tcp >"$out/xvfb.log" 2>&1 &
xvfb=$!
kdenlive_pid=
cleanup() {
    [ -n "$kdenlive_pid" ] && kill "$kdenlive_pid" 2>/dev/null
    kill "$xvfb" 2>/dev/null
    wait 2>/dev/null
}
trap cleanup EXIT
export DISPLAY=":$display"
sleep 2

# Debug output on: Kdenlive logs its clip and mix checks there. Its lock
# file (which flags a crash when left behind) goes into TMPDIR.
HOME="$out/home" XDG_RUNTIME_DIR="$out/home" TMPDIR="$out/home" QT_LOGGING_RULES='*.debug=true;qt.*.debug=false;kf.*.debug=false' \
    dbus-run-session -- kdenlive "$copy" >"$out/kdenlive.log" 2>&1 &
session=$!

window_named() { xdotool search --onlyvisible --name "$1" 2>/dev/null | head -1; }
# The first start greets with a dialog of missing optional parts; OK goes on.
loaded=
problems=
for _ in $(seq 1 120); do
    sleep 1
    kdenlive_pid=$(pgrep -P "$session" kdenlive)
    w=$(window_named 'Welcome to Kdenlive')
    if [ -n "$w" ]; then xdotool windowfocus --sync "$w" key Return; continue; fi
    # Kdenlive's own verdict on the file: a dialog saying it mended it.
    w=$(window_named '^Problems found')
    if [ -n "$w" ]; then
        problems=1
        ffmpeg -nostdin -v error -y -f x11grab -video_size 1600x1000 -i "$DISPLAY" -frames:v 1 "$out/problems.png"
        xdotool windowfocus --sync "$w" key Return
        continue
    fi
    if [ -n "$(window_named '[0-9] fps')" ]; then loaded=1; break; fi
done
if [ -z "$loaded" ]; then
    echo "kdenlive-load-check: Kdenlive did not open the project within two minutes (log: $out/kdenlive.log)" >&2
    ffmpeg -nostdin -v error -y -f x11grab -video_size 1600x1000 -i "$DISPLAY" -frames:v 1 "$out/screen.png"
    exit 2
fi
sleep 15  # thumbnails and the timeline's own checks run after the window shows
ffmpeg -nostdin -v error -y -f x11grab -video_size 1600x1000 -i "$DISPLAY" -frames:v 1 "$out/screen.png"

# Saved back (File > Save As, typed into the file dialog) the project shows
# the timeline as Kdenlive holds it, and the notes it wrote about what it
# mended.
saved_copy="$out/saved-by-kdenlive.kdenlive"
w=$(window_named '[0-9] fps')
xdotool windowfocus --sync "$w"
xdotool mousemove 700 200 click 1 key ctrl+shift+s
sleep 4
xdotool type --delay 20 "$saved_copy"
xdotool key Return
for _ in $(seq 1 20); do sleep 1; [ -s "$saved_copy" ] && break; done
sleep 1
saved=
[ -s "$saved_copy" ] && saved=1
copy=$saved_copy

complaints=$(grep -E 'INVALID|without bin reference|corrupt|Cannot find bin clip|failed to insert' "$out/kdenlive.log")
echo "kdenlive-load-check: $project"
echo "  window: $(xdotool getwindowname "$w")"
echo "  screenshot: $out/screen.png"
[ -n "$problems" ] && echo "  Kdenlive said: problems found in the project file (dialog: $out/problems.png)"
if [ -n "$complaints" ]; then
    echo "  complaints in the log:"
    echo "$complaints" | sed 's/^/    /'
fi
if [ -n "$saved" ]; then
    /usr/bin/python3 - "$copy" <<'PY'
import re, sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
def prop(e, name):
    p = e.find("property[@name='%s']" % name)
    return p.text if p is not None and p.text else ""
notes = prop(root.find("playlist[@id='main_bin']"), "kdenlive:documentnotes")
playlists = {p.get("id"): p for p in root.iter("playlist")}
def frames(text):
    if re.fullmatch(r"-?\d+", text): return int(text)
    fps = float(root.find("profile").get("frame_rate_num")) / float(root.find("profile").get("frame_rate_den"))
    h, m, s = text.split(":")
    return round((int(h) * 3600 + int(m) * 60 + float(s)) * fps)
for t in root.iter("tractor"):
    subs = [playlists.get(k.get("producer")) for k in t.findall("track")]
    if len(subs) != 2 or None in subs: continue
    name = prop(t, "kdenlive:track_name") or t.get("id")
    clips, end = 0, 0
    for p in subs:
        pos = 0
        for item in p:
            if item.tag == "blank": pos += frames(item.get("length"))
            elif item.tag == "entry":
                pos += frames(item.get("out")) - frames(item.get("in")) + 1
                clips += 1
        end = max(end, pos)
    print("  track %s: %d clips, %d frames, %d mixes" % (name, clips, end, len(t.findall("transition"))))
text = re.sub(r"<[^>]+>", " ", notes)
text = re.sub(r"\s+", " ", text).strip()
print("  notes Kdenlive wrote: " + (text if text else "none"))
sys.exit(1 if text else 0)
PY
    notes=$?
else
    echo "  the project could not be saved back (the Save As dialog did not take the name)"
    notes=0
fi
[ -z "$complaints" ] && [ -z "$problems" ] && [ "$notes" = 0 ] && exit 0
exit 1
