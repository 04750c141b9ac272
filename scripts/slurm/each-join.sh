#!/usr/bin/env bash
# The join of a fit --each job array (submit.sh each submits it after all
# tasks, whatever their outcome):
#   each-join.sh SHARED SNUGFIT OUTDIR SUMMARY ARRAY-JOB LOGS
# joins the tasks' summaries into SUMMARY and prints a line per input. It
# fails when an input failed (the line names it and says why) or when a task
# failed, whatever the reason (a refusal, a missing folder, a node lost): it
# names the task, its log and the last thing the task said.
set -uo pipefail
[ $# -eq 6 ] || { echo "usage: $0 SHARED SNUGFIT OUTDIR SUMMARY ARRAY-JOB LOGS" >&2; exit 2; }
shared=$1 snugfit=$2 outdir=$3 summary=$4 array=$5 logs=$6
node=$(hostname -s)
if [ ! -d "$shared" ]; then
  echo "snugfit-slurm: join: the shared folder $shared is missing on $node" >&2
  exit 1
fi

"$snugfit" join-shards "$outdir" --summary "$summary"
rc=$?
[ "$rc" -ne 0 ] || echo "snugfit-slurm: joined summary: $summary"

# The scheduler's word on each task, while it still holds the array's
# records (MinJobAge, 300 s by default, is long past a join's start).
if command -v scontrol >/dev/null; then
  while read -r line; do
    id=$(sed -n 's/.*ArrayTaskId=\([0-9]*\).*/\1/p' <<<"$line")
    state=$(sed -n 's/.*JobState=\([A-Z_]*\).*/\1/p' <<<"$line")
    code=$(sed -n 's/.* ExitCode=\([0-9:]*\).*/\1/p' <<<"$line")
    [ -n "$id" ] && [ "$state" != COMPLETED ] || continue
    log="$logs/job-$array-task-$id.txt"
    said=""
    [ -f "$log" ] && said=$(grep -E '^(failed|cancelled) |snugfit(-slurm)?: ' "$log" | grep -v ' on [^ ]*$' | tail -n 3 | tr '\n' ' ')
    echo "snugfit-slurm: task $id of job $array $state (exit code $code), log $log: ${said:-it said nothing}" >&2
    rc=1
  done < <(scontrol show job -o "$array" 2>/dev/null)
fi
exit "$rc"
