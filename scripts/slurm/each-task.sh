#!/usr/bin/env bash
# One task of a fit --each job array (submit.sh each submits it):
#   each-task.sh SHARED SNUGFIT FIT-ARGUMENT...
# runs `SNUGFIT fit --each --shard slurm FIT-ARGUMENT...`. Its exit code is
# the fit's: 1 if any of its inputs failed (their lines say why) or the
# output folder's record refused the task (the message says what differs),
# 2 for a bad command line.
set -uo pipefail
[ $# -ge 2 ] || { echo "usage: $0 SHARED SNUGFIT FIT-ARGUMENT..." >&2; exit 2; }
shared=$1 snugfit=$2
shift 2
node=$(hostname -s)
task="task ${SLURM_ARRAY_TASK_ID:-?} of job ${SLURM_ARRAY_JOB_ID:-?}"
if [ ! -d "$shared" ]; then
  echo "snugfit-slurm: $task: the shared folder $shared is missing on $node; nothing done" >&2
  exit 1
fi
if [ ! -x "$snugfit" ]; then
  echo "snugfit-slurm: $task: $snugfit is not a program on $node; nothing done" >&2
  exit 1
fi
echo "snugfit-slurm: $task on $node"
exec "$snugfit" fit --each --shard slurm "$@"
