#!/usr/bin/env bash
# The last job of a film (submit.sh film submits it after the join, whatever
# became of it):
#   film-report.sh SHARED OUTPUT LOGS STEP:JOB...
# looks up every step's jobs (probe, the analysis array, plan, the render
# array, join, in order) and fails when any did not complete: it names the
# step, the task, its log and the last thing it said (the first failure's
# message names the input and why; the steps after it did not run). When all
# completed it prints the output.
set -uo pipefail
[ $# -ge 4 ] || { echo "usage: $0 SHARED OUTPUT LOGS STEP:JOB..." >&2; exit 2; }
shared=$1 output=$2 logs=$3
shift 3
if [ ! -d "$shared" ]; then
  echo "snugfit-slurm: film report: the shared folder $shared is missing on $(hostname -s)" >&2
  exit 1
fi

rc=0
for pair in "$@"; do
  step=${pair%%:*} job=${pair#*:}
  lines=$(scontrol show job -o "$job" 2>/dev/null)
  if [ -z "$lines" ]; then
    echo "snugfit-slurm: film $step: the scheduler no longer knows job $job (its log: $logs)" >&2
    rc=1
    continue
  fi
  while read -r line; do
    state=$(sed -n 's/.*JobState=\([A-Z_]*\).*/\1/p' <<<"$line")
    [ "$state" != COMPLETED ] || continue
    id=$(sed -n 's/.*ArrayTaskId=\([0-9]*\).*/\1/p' <<<"$line")
    code=$(sed -n 's/.* ExitCode=\([0-9:]*\).*/\1/p' <<<"$line")
    reason=$(sed -n 's/.* Reason=\([^ ]*\).*/\1/p' <<<"$line")
    rc=1
    if [ "$state" = CANCELLED ] && [ "$reason" = DependencyNeverSatisfied ] || [ "$state" = PENDING ]; then
      echo "snugfit-slurm: film $step (job $job) did not run: a step before it failed" >&2
      continue
    fi
    if [ -n "$id" ]; then log="$logs/job-$job-task-$id.txt" task=" task $id"; else log="$logs/job-$job-$step.txt" task=""; fi
    said=""
    [ -f "$log" ] && said=$(grep -E 'snugfit(-slurm)?: ' "$log" | grep -v ' on [^ ]*$' | tail -n 3 | tr '\n' ' ')
    echo "snugfit-slurm: film $step$task of job $job $state (exit code $code), log $log: ${said:-it said nothing}" >&2
  done <<<"$lines"
done
if [ "$rc" -eq 0 ]; then
  echo "snugfit-slurm: film done: $output"
else
  echo "snugfit-slurm: film failed: this job wrote nothing to $output" >&2
fi
exit "$rc"
