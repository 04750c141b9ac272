#!/usr/bin/env bash
# One step of a film job (submit.sh film submits them):
#   film-step.sh SHARED SNUGFIT STEP JOBDIR [STEP-OPTION...] -- FIT-ARGUMENT...
# runs `SNUGFIT film STEP JOBDIR [STEP-OPTION...] -- FIT-ARGUMENT...` (STEP:
# probe, analyze, plan, render, join; an array's task passes --task slurm).
# Its exit code is the step's: 1 when it failed (its message names the input
# and says why) or the job folder's record refused it (the message says
# what differs), 2 for a bad command line.
set -uo pipefail
[ $# -ge 4 ] || { echo "usage: $0 SHARED SNUGFIT STEP JOBDIR [STEP-OPTION...] -- FIT-ARGUMENT..." >&2; exit 2; }
shared=$1 snugfit=$2 step=$3
shift 3
node=$(hostname -s)
what="film $step${SLURM_ARRAY_TASK_ID:+ task $SLURM_ARRAY_TASK_ID} of job ${SLURM_ARRAY_JOB_ID:-${SLURM_JOB_ID:-?}}"
if [ ! -d "$shared" ]; then
  echo "snugfit-slurm: $what: the shared folder $shared is missing on $node; nothing done" >&2
  exit 1
fi
if [ ! -x "$snugfit" ]; then
  echo "snugfit-slurm: $what: $snugfit is not a program on $node; nothing done" >&2
  exit 1
fi
echo "snugfit-slurm: $what on $node"
exec "$snugfit" film "$step" "$@"
