#!/usr/bin/env bash
# One long film on Slurm: starts a single-node cluster (scripts/slurm/local-cluster.sh),
# submits a generated clip with sound and a frame-number barcode with
# scripts/slurm/submit.sh film (3 analysis tasks, 3 render tasks), and
# compares the output with a local fit of the clip: the same source frame
# (or the same blend of two) at every output frame, the same number of
# samples, and the same cut lists byte for byte. Then: a task run again
# writes the same file; a task with other settings is refused; a broken
# input fails the job, naming the input, and leaves no output; a missing
# shared folder is refused. Exit code 77
# (a skip) only when the cluster cannot start.
#   slurm_film_test.sh SNUGFIT
set -euo pipefail
. "$(dirname "$0")/slurm_cluster.sh"

shared="$work/shared"
mkdir -p "$shared/film" "$shared/out" "$shared/bad" "$work/local"
# 8 s at 25 fps: a moving test pattern over a barcode of the frame number
# (16 stripes of 10 pixels, bit i of the number in stripe i), and a tone.
film="$shared/film/film.mp4"
ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=160x64:rate=25:duration=8 \
  -f lavfi -i "nullsrc=size=160x32:rate=25:duration=8,format=gray,geq=lum='if(mod(floor(N/pow(2,floor(X/10))),2),235,16)'" \
  -f lavfi -i sine=frequency=440:sample_rate=48000:duration=8 \
  -filter_complex "[1:v]format=yuv420p[b];[0:v][b]vstack,format=yuv420p[v]" -map "[v]" -map 2:a \
  -c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p -c:a aac -shortest "$film"
echo "this is not a media file" >"$shared/bad/broken.mp4"
fit_options=(--preset ultrafast --crf 18)
film_options=(--analysis-tasks 3 --render-tasks 3 --min-segment-frames 25 --cpus-per-task 1)
job="$shared/out/job"

echo "== the film on Slurm: 3 analysis tasks, 3 render tasks"
"$slurm/submit.sh" film --snugfit "$snugfit" --shared "$shared" -o "$shared/out/film.mp4" --target -10% --job "$job" "${film_options[@]}" --wait \
  "$film" -- "${fit_options[@]}" >"$work/film.txt" 2>&1 || { cat "$work/film.txt" >&2; fail "the job failed"; }
cat "$work/film.txt"
expect_in "snugfit-slurm: film done: $shared/out/film.mp4" "$work/film.txt" "the report"
for k in 0 1 2; do [ -s "$job/actions/part-$k.txt" ] || fail "analysis task $k left no part"; done
segments=$(ls "$job"/segments/segment-*.nut | wc -l)
[ "$segments" -eq 3 ] || fail "$segments render segments, not 3"

echo "== against a local fit of the same input"
"$snugfit" fit "$film" --target -10% -o "$work/local/film.mp4" --cuts "$work/local/cuts.json" --audio-cuts "$work/local/audio-cuts.json" \
  -q "${fit_options[@]}"
cmp "$job/cuts.json" "$work/local/cuts.json" || fail "the film's cut list differs from the local fit's"
cmp "$job/audio-cuts.json" "$work/local/audio-cuts.json" || fail "the film's audio cut list differs from the local fit's"
# The barcode row of every frame, and the samples.
stripes() { ffmpeg -nostdin -v error -i "$1" -map 0:v:0 -vf "format=gray,crop=160:1:0:80" -f rawvideo - >"$2"; }
samples() { ffmpeg -nostdin -v error -i "$1" -map 0:a:0 -f s16le -ac 1 - | wc -c; }
stripes "$shared/out/film.mp4" "$work/slurm.gray"
stripes "$work/local/film.mp4" "$work/local.gray"
/usr/bin/python3 - "$work/slurm.gray" "$work/local.gray" <<'PY'
import sys
import numpy as np
a, b = (np.fromfile(f, dtype=np.uint8).reshape(-1, 160)[:, 5::10].astype(int) for f in sys.argv[1:3])
if a.shape != b.shape:
    sys.exit(f"FAIL: {a.shape[0]} frames from Slurm, {b.shape[0]} from the local fit")
# Each stripe is flat: coding moves it a few levels; another frame, or another blend, moves some stripe by more than 40.
worst = np.abs(a - b).max(axis=1)
bad = np.nonzero(worst > 24)[0]
if len(bad):
    sys.exit(f"FAIL: output frames {bad[:10].tolist()} show other pictures (stripes differ by up to {worst.max()})")
numbers = [int(sum(1 << i for i in range(16) if row[i] > 125)) for row in b]
clean = sum(1 for row in b if np.all(np.abs(row - 125) > 60))
print(f"same pictures at all {a.shape[0]} output frames ({clean} unblended, source frames {numbers[0]}..{numbers[-1]})")
PY
s1=$(samples "$shared/out/film.mp4") s2=$(samples "$work/local/film.mp4")
[ "$s1" -eq "$s2" ] || fail "$((s1 / 2)) samples from Slurm, $((s2 / 2)) from the local fit"
echo "same sample count: $((s1 / 2))"

echo "== a task run again writes the same file"
fit=(-- "$film" --target -10% -o "$shared/out/film.mp4" "${fit_options[@]}")
before=$(md5sum "$job/actions/part-1.txt" "$job/segments/segment-1.nut")
"$snugfit" film analyze "$job" --task 1 "${fit[@]}"
"$snugfit" film render "$job" --task 1 "${fit[@]}"
[ "$before" = "$(md5sum "$job/actions/part-1.txt" "$job/segments/segment-1.nut")" ] || fail "a task run again wrote another file"

echo "== a task with other settings is refused"
set +e
"$snugfit" film render "$job" --task 0 -- "$film" --target -20% -o "$shared/out/film.mp4" "${fit_options[@]}" >"$work/other.txt" 2>&1
rc=$?
set -e
[ "$rc" -eq 1 ] || { cat "$work/other.txt" >&2; fail "a task with other settings was not refused (exit code $rc)"; }
expect_in 'holds a film job with other settings (target "-10%" there, "-20%" here)' "$work/other.txt" "the refusal"
[ "$before" = "$(md5sum "$job/actions/part-1.txt" "$job/segments/segment-1.nut")" ] || fail "the refused task changed a file"

echo "== a broken input fails the job, naming the input"
set +e
"$slurm/submit.sh" film --snugfit "$snugfit" --shared "$shared" -o "$shared/out/broken.mp4" --target -10% "${film_options[@]}" --wait \
  "$shared/bad/broken.mp4" -- "${fit_options[@]}" >"$work/bad.txt" 2>&1
rc=$?
set -e
cat "$work/bad.txt"
[ "$rc" -ne 0 ] || fail "the job with a broken input succeeded"
expect_in "film probe of job" "$work/bad.txt" "the failed step"
expect_in "'$shared/bad/broken.mp4': not a media file" "$work/bad.txt" "the probe's message"
expect_in "did not run: a step before it failed" "$work/bad.txt" "the steps after it"
[ ! -e "$shared/out/broken.mp4" ] || fail "a broken input left an output"
ls "$shared/out"/.*partial* >/dev/null 2>&1 && fail "a partial file was left"
echo "== a missing shared folder is refused"
set +e
"$slurm/submit.sh" film --snugfit "$snugfit" --shared "$work/not-mounted" -o "$work/not-mounted/film.mp4" --target -10% "$film" >"$work/missing.txt" 2>&1
rc=$?
"$slurm/film-step.sh" "$work/not-mounted" "$snugfit" analyze "$work/not-mounted/job" --task 0 "${fit[@]}" >"$work/missing-task.txt" 2>&1
rc_task=$?
"$snugfit" film analyze "$work/not-mounted/job" --task 0 "${fit[@]}" >"$work/missing-step.txt" 2>&1
rc_step=$?
set -e
[ "$rc" -ne 0 ] && [ "$rc_task" -ne 0 ] && [ "$rc_step" -ne 0 ] || fail "a missing shared folder was not refused"
expect_in "the shared folder $work/not-mounted does not exist" "$work/missing.txt" "the submit"
expect_in "the shared folder $work/not-mounted is missing on" "$work/missing-task.txt" "the task"
expect_in "the job folder $work/not-mounted/job does not exist here" "$work/missing-step.txt" "the step"
echo "PASS"
