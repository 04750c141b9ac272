# Shared by the benchmark scripts (sourced): where the build is, a scratch
# folder removed on exit, a wall-clock timer and the generated test clip.
#   root, build, scratch; wall_seconds CMD...; best_of_3 CMD...; frame_count FILE;
#   make_clip FILE SECONDS [ffmpeg output options...]; make_spot FILE CLIP;
#   placement_arguments "$@" (the placement scripts' command line);
#   ratio A B; own_packets SOURCE OUTPUT; clean_decode FILE (the copying benchmarks);
#   in_background CMD... (at most $jobs at once), then plain wait
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${SNUGFIT_BUILD_DIR:-$root/build}"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

# Wall seconds of a command (bash's own timer; the command's output is dropped).
wall_seconds() {
  local TIMEFORMAT=%R
  { time "$@" >/dev/null 2>&1; } 2>&1
}

# The best of 3 runs: other work on the machine only ever slows a run down.
best_of_3() {
  local b="" t
  for _ in 1 2 3; do
    t=$(wall_seconds "$@")
    if [ -z "$b" ] || awk -v t="$t" -v b="$b" 'BEGIN { exit !(t < b) }'; then b=$t; fi
  done
  echo "$b"
}

frame_count() {
  # (MXF gives an empty field after it: the count alone.)
  ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$1" | cut -d, -f1
}

# A 1080p25 testsrc2 clip of SECONDS seconds in H.264; further arguments are
# ffmpeg output options (default: x264 medium).
make_clip() {
  local file="$1" seconds="$2"
  shift 2
  [ "$#" -gt 0 ] || set -- -c:v libx264 -preset medium
  ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=1920x1080:rate=25:duration=$seconds" "$@" -pix_fmt yuv420p "$file"
}

# A 30.5 s 1080p25 H.264 spot (x264 medium, 2 s closed groups, 3 B-frames,
# AAC) made from CLIP: its first 30 s and its first half second again.
make_spot() {
  ffmpeg -nostdin -v error -y -stream_loop 1 -i "$2" -t 30.5 -vf scale=1920:1080,fps=25 -c:v libx264 -preset medium -g 50 -bf 3 \
    -c:a aac "$1"
}

# The placement scripts' command line: [--keep DIR] [--jobs N] NAME='FIT OPTIONS'...
# [-- CLIP...]. Sets keep, jobs, names, options, clips (every clip of the
# shared media's video folder when none is given) and out (the kept folder or
# the scratch one, made).
placement_arguments() {
  local shared="${SNUGFIT_SHARED:-$root/../shared}"
  keep=""
  jobs=6
  names=()
  options=()
  clips=()
  while [ "$#" -gt 0 ]; do
    case "$1" in
      --keep) keep="$2"; shift 2 ;;
      --jobs) jobs="$2"; shift 2 ;;
      --) shift; clips=("$@"); break ;;
      *=*) names+=("${1%%=*}"); options+=("${1#*=}"); shift ;;
      *) echo "expected NAME='OPTIONS', --keep DIR, --jobs N or -- CLIP..., got $1" >&2; exit 2 ;;
    esac
  done
  [ "${#names[@]}" -gt 0 ] || { names=(default); options=(""); }
  if [ "${#clips[@]}" -eq 0 ]; then
    [ -d "$shared/media/video" ] || { echo "no clips given and $shared/media/video is absent" >&2; exit 1; }
    clips=("$shared"/media/video/*)
  fi
  out="${keep:-$scratch}"
  mkdir -p "$out"
}

# A over B with two decimals.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
# The md5 of every picture packet of a file, one a line.
packet_hashes() { ffmpeg -nostdin -v error -i "$1" -map 0:v:0 -c copy -f framemd5 - | awk -F', *' '!/^#/ { print $NF }'; }
# How many of OUTPUT's picture packets are, byte for byte, packets of SOURCE.
own_packets() {
  packet_hashes "$1" | sort -u >"$scratch/source.md5"
  packet_hashes "$2" >"$scratch/output.md5"
  local total own
  total=$(wc -l <"$scratch/output.md5")
  own=$(grep -cFxf "$scratch/source.md5" "$scratch/output.md5" || true)
  echo "$own of $total ($(awk -v a="$own" -v b="$total" 'BEGIN { printf "%.1f", 100 * a / b }') %)"
}
# What an `ffmpeg -xerror` decode of a file says.
clean_decode() {
  local messages
  messages=$(ffmpeg -nostdin -v error -xerror -i "$1" -f null - 2>&1 | wc -l)
  echo "$messages messages from ffmpeg -xerror"
}

# Runs a command in the background, at most $jobs of them at once: with
# that many running, it waits for the oldest first. `wait` waits for the rest.
background_pids=()
in_background() {
  "$@" &
  background_pids+=($!)
  if [ "${#background_pids[@]}" -ge "$jobs" ]; then
    wait "${background_pids[0]}"
    background_pids=("${background_pids[@]:1}")
  fi
}
