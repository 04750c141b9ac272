#!/usr/bin/env bash
# Submits a fit to Slurm as a job array and the jobs that depend on it. All
# inputs and outputs lie on a folder every node sees (--shared); the tasks
# write only there, and each can be run again and gives the same files.
#
#   submit.sh each --shared DIR -o OUTDIR --target DURATION [OPTIONS] INPUT... [-- FIT-OPTION...]
#   submit.sh film --shared DIR -o OUTPUT --target DURATION [OPTIONS] INPUT [-- FIT-OPTION...]
#
#     A folder of clips: an array of tasks, each running
#     `snugfit fit --each --shard slurm` on its share of the inputs, then one
#     join (after all tasks, whether they succeeded or not) that joins the
#     tasks' summaries into OUTDIR/summary.json (or --summary FILE), prints a
#     line per input, and fails naming every input and task that failed.
#
#     One long film: `snugfit film` in five steps, each after the one before
#     succeeded (afterok; a failure cancels the rest): probe, an array of
#     --analysis-tasks analysis tasks, plan, an array of --render-tasks
#     render tasks, join (OUTPUT); then a report that names the step and the
#     task that failed, with what it said, and fails the job with it.
#
# Options:
#   --shared DIR          the folder on the shared filesystem (must exist; every input and OUTDIR must lie in it)
#   -o, --output OUTDIR   the output folder (made if missing)
#   -t, --target D        the target, as for snugfit fit
#   --tasks N             tasks in the array (default: one per input, at most 64)
#   --cpus-per-task C     cores each task asks for (default 4); a task runs C/4 fits at a time (at least 1)
#                         unless the fit options give --jobs
#   --summary FILE        the joined summary (default OUTDIR/summary.json)
#   --snugfit PATH        the program the nodes run (default: this tree's build/bin/snugfit, else snugfit on PATH)
#   --sbatch-arg ARG      passed to every sbatch (repeatable: --sbatch-arg=--partition=long)
#   --wait                wait for the join (film: the report), print its log, and exit with its exit code
#   --job DIR             film: the job folder (default: .snugfit-film-OUTPUT-NAME beside OUTPUT)
#   --analysis-tasks N    film: analysis tasks (default 4)
#   --render-tasks M      film: render tasks (default 4; fewer segments when the output is short)
#   --min-segment-frames F
#                         film: no render segment shorter than F frames (default: 2 s of frames)
#   -- FIT-OPTION...      passed to every fit (--preset, --crf, --set ...)
#
# Logs: OUTDIR/.snugfit-each/logs/job-<array job>-task-<task>.txt and
# job-<join job>-join.txt (film: JOBDIR/logs/, job-<job>-<step>.txt for the
# single steps). Without --wait it prints the job ids and the logs.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
say() { echo "snugfit-slurm: $*" >&2; }
die() { say "$*"; exit 2; }

# A path made absolute, symbolic links resolved, whether or not it exists yet.
absolute() { realpath -m -- "$1"; }

# Whether path $1 lies in folder $2 (both absolute).
inside() { case "$1/" in "$2"/*) return 0 ;; esac; return 1; }

# The steps of a run, each a batch script beside this one. Every job runs in
# the shared folder and logs into $logs; further kinds of run (one long film
# cut into segments: probe, analysis array, plan, render array, join) are
# chains of the same two calls.

# sbatch, printing the new job's id.
sbatch_id() {
  local out
  out=$(sbatch --parsable "${sbatch_args[@]}" --chdir="$shared" "$@") || die "sbatch refused the job: $out"
  echo "${out%%;*}"
}

# submit_array NAME COUNT CPUS SCRIPT ARG...: an array of COUNT tasks (0 to
# COUNT-1), requeued after a node failure (each task can run again).
submit_array() {
  local name=$1 count=$2 cpus=$3
  shift 3
  sbatch_id --job-name="$name" --array="0-$((count - 1))" --cpus-per-task="$cpus" --requeue \
    --output="$logs/job-%A-task-%a.txt" "$@"
}

# submit_then JOBS NAME CPUS SCRIPT ARG...: one job that starts when the
# jobs have all succeeded, and is cancelled when one fails.
submit_then() {
  local after=$1 name=$2 cpus=$3
  shift 3
  sbatch_id --job-name="$name" --dependency="afterok:$after" --kill-on-invalid-dep=yes --cpus-per-task="$cpus" \
    --output="$logs/job-%j-$name.txt" "$@"
}

# submit_after JOBS NAME CPUS SCRIPT ARG...: one job that starts when the
# jobs (colon-separated ids) have ended, whatever their outcome, so that it
# can report what failed.
submit_after() {
  local after=$1 name=$2 cpus=$3
  shift 3
  sbatch_id --job-name="$name" --dependency="afterany:$after" --cpus-per-task="$cpus" --output="$logs/job-%j-$name.txt" "$@"
}

# wait_for JOB LOG: waits for the job to end (polled here rather than by
# sbatch --wait, which looks only every few seconds), prints its log and
# returns its exit code.
wait_for() {
  local job=$1 log=$2 line state code rc=""
  while [ -z "$rc" ]; do
    line=$(scontrol show job -o "$job" 2>/dev/null || true)
    state=$(sed -n 's/.*JobState=\([A-Z_]*\).*/\1/p' <<<"$line")
    case "$state" in
    COMPLETED) rc=0 ;;
    "")
      say "the scheduler does not know job $job"
      rc=1 ;;
    PENDING | CONFIGURING | RUNNING | COMPLETING | REQUEUED | REQUEUE_HOLD | REQUEUE_FED | RESIZING | SUSPENDED) sleep 0.5 ;;
    *)
      code=$(sed -n 's/.* ExitCode=\([0-9]*\):.*/\1/p' <<<"$line")
      say "job $job ended $state"
      rc=${code:-1}
      ((rc != 0)) || rc=1 ;;
    esac
  done
  if [ -f "$log" ]; then
    cat "$log"
  else
    say "job $job left no log at $log: is the shared folder $shared there on the node it ran on?"
    ((rc != 0)) || rc=1
  fi
  return "$rc"
}

case "${1:-}" in
-h | --help) sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"; exit 0 ;;
esac
[ $# -ge 1 ] || die "usage: $0 each|film --shared DIR -o OUTDIR|OUTPUT --target DURATION [OPTIONS] INPUT... [-- FIT-OPTION...]"
mode=$1
shift
case "$mode" in
each | film) ;;
*) die "unknown mode '$mode' (each, film)" ;;
esac

shared="" outdir="" target="" tasks="" cpus=4 summary="" snugfit="" wait=0
sbatch_args=() inputs=() fit_options=()
job="" analysis_tasks=4 render_tasks=4 min_segment_frames=0
while [ $# -gt 0 ]; do
  case "$1" in
  --shared) shared=${2:?--shared needs a folder}; shift 2 ;;
  --shared=*) shared=${1#*=}; shift ;;
  -o | --output) outdir=${2:?-o needs a folder}; shift 2 ;;
  --output=*) outdir=${1#*=}; shift ;;
  -t | --target) target=${2:?--target needs a duration}; shift 2 ;;
  --target=*) target=${1#*=}; shift ;;
  --tasks) tasks=${2:?--tasks needs a number}; shift 2 ;;
  --tasks=*) tasks=${1#*=}; shift ;;
  --cpus-per-task) cpus=${2:?--cpus-per-task needs a number}; shift 2 ;;
  --cpus-per-task=*) cpus=${1#*=}; shift ;;
  --summary) summary=${2:?--summary needs a file}; shift 2 ;;
  --summary=*) summary=${1#*=}; shift ;;
  --snugfit) snugfit=${2:?--snugfit needs a path}; shift 2 ;;
  --snugfit=*) snugfit=${1#*=}; shift ;;
  --sbatch-arg) sbatch_args+=("${2:?--sbatch-arg needs an argument}"); shift 2 ;;
  --sbatch-arg=*) sbatch_args+=("${1#*=}"); shift ;;
  --wait) wait=1; shift ;;
  --job) job=${2:?--job needs a folder}; shift 2 ;;
  --job=*) job=${1#*=}; shift ;;
  --analysis-tasks) analysis_tasks=${2:?--analysis-tasks needs a number}; shift 2 ;;
  --analysis-tasks=*) analysis_tasks=${1#*=}; shift ;;
  --render-tasks) render_tasks=${2:?--render-tasks needs a number}; shift 2 ;;
  --render-tasks=*) render_tasks=${1#*=}; shift ;;
  --min-segment-frames) min_segment_frames=${2:?--min-segment-frames needs a number}; shift 2 ;;
  --min-segment-frames=*) min_segment_frames=${1#*=}; shift ;;
  --) shift; fit_options=("$@"); break ;;
  -*) die "unknown option $1 (fit options go after --)" ;;
  *) inputs+=("$1"); shift ;;
  esac
done

[ -n "$shared" ] || die "--shared DIR is required: the folder every node sees"
[ -n "$outdir" ] || die "-o OUTDIR is required"
[ -n "$target" ] || die "--target is required"
((${#inputs[@]})) || die "no inputs"
[[ "$cpus" =~ ^[1-9][0-9]*$ ]] || die "--cpus-per-task: expected a whole number, at least 1, got '$cpus'"
[ -d "$shared" ] || die "the shared folder $shared does not exist (is it mounted here?)"
shared=$(absolute "$shared")
outdir=$(absolute "$outdir")
inside "$outdir" "$shared" || die "the output folder $outdir is not in the shared folder $shared"
for i in "${!inputs[@]}"; do
  a=$(absolute "${inputs[$i]}")
  inside "$a" "$shared" || die "the input ${inputs[$i]} is not in the shared folder $shared"
  inputs[$i]=$a
done
summary=$(absolute "${summary:-$outdir/summary.json}")
inside "$summary" "$shared" || die "the summary $summary is not in the shared folder $shared"

if [ -z "$tasks" ]; then
  tasks=${#inputs[@]}
  ((tasks <= 64)) || tasks=64
fi
[[ "$tasks" =~ ^[1-9][0-9]*$ ]] || die "--tasks: expected a whole number, at least 1, got '$tasks'"

if [ -z "$snugfit" ]; then
  if [ -x "$here/../../build/bin/snugfit" ]; then snugfit="$here/../../build/bin/snugfit"; else snugfit=$(command -v snugfit || true); fi
  [ -n "$snugfit" ] || die "no snugfit program found; name it with --snugfit"
fi
snugfit=$(absolute "$snugfit")
[ -x "$snugfit" ] || die "$snugfit is not a program"

# One long film: probe, the analysis array, plan, the render array, join,
# each after the one before succeeded; the report after the join, whatever
# became of it, names what failed.
if [ "$mode" = film ]; then
  ((${#inputs[@]} == 1)) || die "film: one input (a film), not ${#inputs[@]}"
  for n in "$analysis_tasks" "$render_tasks"; do
    [[ "$n" =~ ^[1-9][0-9]*$ ]] || die "--analysis-tasks, --render-tasks: expected a whole number, at least 1, got '$n'"
  done
  [[ "$min_segment_frames" =~ ^[0-9]+$ ]] || die "--min-segment-frames: expected a whole number, got '$min_segment_frames'"
  output=$outdir
  [ -d "$(dirname "$output")" ] || die "the output's folder $(dirname "$output") does not exist"
  job=$(absolute "${job:-$(dirname "$output")/.snugfit-film-$(basename "$output")}")
  inside "$job" "$shared" || die "the job folder $job is not in the shared folder $shared"
  logs="$job/logs"
  mkdir -p "$logs"
  fit=(-- "${inputs[0]}" --target "$target" -o "$output" "${fit_options[@]}")
  step="$here/film-step.sh"
  probe=$(sbatch_id --job-name=film-probe --cpus-per-task=1 --output="$logs/job-%j-probe.txt" \
    "$step" "$shared" "$snugfit" probe "$job" --analysis-tasks "$analysis_tasks" --render-tasks "$render_tasks" \
    --min-segment-frames "$min_segment_frames" "${fit[@]}")
  analysis=$(submit_array film-analyze "$analysis_tasks" "$cpus" --dependency="afterok:$probe" --kill-on-invalid-dep=yes \
    "$step" "$shared" "$snugfit" analyze "$job" --task slurm "${fit[@]}")
  plan=$(submit_then "$analysis" plan "$cpus" "$step" "$shared" "$snugfit" plan "$job" "${fit[@]}")
  render=$(submit_array film-render "$render_tasks" "$cpus" --dependency="afterok:$plan" --kill-on-invalid-dep=yes \
    "$step" "$shared" "$snugfit" render "$job" --task slurm "${fit[@]}")
  join=$(submit_then "$render" join "$cpus" "$step" "$shared" "$snugfit" join "$job" "${fit[@]}")
  report=$(submit_after "$join" report 1 "$here/film-report.sh" "$shared" "$output" "$logs" \
    "probe:$probe" "analyze:$analysis" "plan:$plan" "render:$render" "join:$join")
  jobs="probe $probe, analysis $analysis (array 0-$((analysis_tasks - 1))), plan $plan, render $render (array 0-$((render_tasks - 1))), join $join, report $report"
  if ((wait == 0)); then
    echo "submitted: $jobs"
    echo "logs: $logs; the output: $output"
    exit 0
  fi
  say "$jobs submitted; waiting for the report"
  set +e
  wait_for "$report" "$logs/job-$report-report.txt"
  rc=$?
  set -e
  exit "$rc"
fi

# Fits at a time in a task: a fit keeps about four cores busy.
jobs_option=()
if ! printf '%s\n' "${fit_options[@]}" | grep -qE '^--jobs(=|$)'; then
  jobs=$((cpus / 4))
  ((jobs >= 1)) || jobs=1
  jobs_option=(--jobs "$jobs")
fi

mkdir -p "$outdir"
logs="$outdir/.snugfit-each/logs"
mkdir -p "$logs"

# A fit --each: the tasks, then the join.
array=$(submit_array snugfit-each "$tasks" "$cpus" \
  "$here/each-task.sh" "$shared" "$snugfit" "${inputs[@]}" --target "$target" -o "$outdir" "${jobs_option[@]}" "${fit_options[@]}")
join=$(submit_after "$array" join 1 "$here/each-join.sh" "$shared" "$snugfit" "$outdir" "$summary" "$array" "$logs")
if ((wait == 0)); then
  echo "submitted: tasks $array (array 0-$((tasks - 1))), join $join after them"
  echo "logs: $logs; the summary: $summary"
  exit 0
fi
say "tasks $array (array 0-$((tasks - 1))) and join $join submitted; waiting for the join"
set +e
wait_for "$join" "$logs/job-$join-join.txt"
rc=$?
set -e
exit "$rc"
