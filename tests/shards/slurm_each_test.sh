#!/usr/bin/env bash
# fit --each on Slurm: starts a single-node cluster (scripts/slurm/local-cluster.sh),
# submits a folder of small generated clips with scripts/slurm/submit.sh, and
# compares every output with a local fit of its clip frame for frame and the
# joined summary with a local --each's. Then a broken input fails its task
# and the job, naming the input; a re-run with another target into the same
# folder is refused; a missing shared folder is refused. Exit code 77 (a
# skip) only when the cluster cannot start.
#   slurm_each_test.sh SNUGFIT
set -euo pipefail
. "$(dirname "$0")/slurm_cluster.sh"

shared="$work/shared"
mkdir -p "$shared/clips" "$shared/bad" "$work/local"
gen() { ffmpeg -nostdin -v error -y "$@"; }
# Different lengths, one without sound, one sound only.
gen -f lavfi -i testsrc2=size=160x90:rate=25:duration=2 -f lavfi -i sine=frequency=440:sample_rate=48000:duration=2 \
  -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest "$shared/clips/a.mp4"
gen -f lavfi -i testsrc2=size=160x90:rate=25:duration=3 -f lavfi -i sine=frequency=300:sample_rate=48000:duration=3 \
  -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest "$shared/clips/b.mov"
gen -f lavfi -i testsrc2=size=160x90:rate=30:duration=2 -c:v libx264 -preset ultrafast -pix_fmt yuv420p "$shared/clips/c.mkv"
gen -f lavfi -i sine=frequency=500:sample_rate=8000:duration=3 "$shared/clips/d.wav"
gen -f lavfi -i testsrc2=size=160x90:rate=25:duration=1 -c:v libx264 -preset ultrafast -pix_fmt yuv420p "$shared/clips/e.mp4"
echo "this is not a media file" >"$shared/bad/broken.mp4"
clips=("$shared"/clips/*)
fit_options=(--preset ultrafast --crf 30)

echo "== the folder of clips on Slurm, 3 tasks"
"$slurm/submit.sh" each --snugfit "$snugfit" --shared "$shared" -o "$shared/out" --target -10% --tasks 3 --cpus-per-task 1 --wait \
  "${clips[@]}" -- "${fit_options[@]}" >"$work/each.txt" 2>&1 || { cat "$work/each.txt" >&2; fail "the job failed"; }
cat "$work/each.txt"
for t in 0 1 2; do ls "$shared/out/.snugfit-each/logs/"*"-task-$t.txt" >/dev/null || fail "task $t left no log"; done

echo "== every output against a local fit of its clip"
for c in "${clips[@]}"; do
  n=$(basename "$c")
  "$snugfit" fit "$c" --target -10% -o "$work/local/$n" -q "${fit_options[@]}"
  ffmpeg -nostdin -v error -i "$shared/out/$n" -map 0 -f framemd5 - >"$work/slurm.md5"
  ffmpeg -nostdin -v error -i "$work/local/$n" -map 0 -f framemd5 - >"$work/local.md5"
  [ -s "$work/local.md5" ] || fail "no frames in the local fit of $n"
  cmp -s "$work/slurm.md5" "$work/local.md5" || { diff "$work/slurm.md5" "$work/local.md5" | head >&2; fail "$n differs from its local fit"; }
  echo "same frames and samples: $n"
done

echo "== the joined summary against a local --each"
"$snugfit" fit --each "${clips[@]}" --target -10% -o "$work/each" -q --summary "$work/each.json" "${fit_options[@]}"
# The same records, but for the time taken and the folder.
same() { sed -e '/"wallSeconds"/d' -e "s#\"$2/#\"OUT/#" "$1"; }
diff <(same "$shared/out/summary.json" "$shared/out") <(same "$work/each.json" "$work/each") >&2 || fail "the joined summary differs from the local --each summary"
expect_in '"ok": 5' "$shared/out/summary.json" "joined summary"

echo "== a broken input fails its task and the job, naming the input"
set +e
"$slurm/submit.sh" each --snugfit "$snugfit" --shared "$shared" -o "$shared/out-bad" --target -10% --tasks 2 --cpus-per-task 1 --wait \
  "${clips[@]}" "$shared/bad/broken.mp4" -- "${fit_options[@]}" >"$work/bad.txt" 2>&1
rc=$?
set -e
cat "$work/bad.txt"
[ "$rc" -ne 0 ] || fail "the job with a broken input succeeded"
expect_in "failed     $shared/bad/broken.mp4: '$shared/bad/broken.mp4': not a media file" "$work/bad.txt" "the join's line"
expect_in "FAILED (exit code 1:0)" "$work/bad.txt" "the failed task"
expect_in '"failed": 1' "$shared/out-bad/summary.json" "the summary with a broken input"
[ ! -e "$shared/out-bad/broken.mp4" ] || fail "a broken input left an output"
ls "$shared/out-bad"/.*partial* >/dev/null 2>&1 && fail "a partial file was left"

echo "== a re-run into the same folder with another target is refused"
before=$(md5sum "$shared"/out/*.* | sort)
set +e
"$slurm/submit.sh" each --snugfit "$snugfit" --shared "$shared" -o "$shared/out" --target -20% --tasks 3 --cpus-per-task 1 --wait \
  "${clips[@]}" -- "${fit_options[@]}" >"$work/again.txt" 2>&1
rc=$?
set -e
[ "$rc" -ne 0 ] || { cat "$work/again.txt" >&2; fail "a re-run with other settings was not refused"; }
expect_in 'holds a sharded batch with other settings (target "-10%" there, "-20%" here)' "$work/again.txt" "the refusal"
[ "$before" = "$(md5sum "$shared"/out/*.* | sort)" ] || fail "the refused re-run changed the outputs"

echo "== a missing shared folder is refused"
set +e
"$slurm/submit.sh" each --snugfit "$snugfit" --shared "$work/not-mounted" -o "$work/not-mounted/out" --target -10% "${clips[@]}" >"$work/missing.txt" 2>&1
rc=$?
"$slurm/each-task.sh" "$work/not-mounted" "$snugfit" >"$work/missing-task.txt" 2>&1
rc_task=$?
set -e
[ "$rc" -ne 0 ] && [ "$rc_task" -ne 0 ] || fail "a missing shared folder was not refused"
expect_in "the shared folder $work/not-mounted does not exist" "$work/missing.txt" "the submit"
expect_in "the shared folder $work/not-mounted is missing on" "$work/missing-task.txt" "the task"
echo "PASS"
