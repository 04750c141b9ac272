#!/usr/bin/env bash
# Speed of the time stretch on 3 minutes of stereo 48 kHz pink noise (made by
# the program) at 0.95 and 1.05, in stretches of 10 s with a key frame every
# second: on one core (taskset, one thread) and on all cores (a thread per
# core); and the whole sound as one stretch on one core. On 15 cores the 18
# stretches of 3 minutes run in two rounds, the second of 3: 10 minutes
# (60 stretches, 4 full rounds) show the all-core speed better.
#   bash bench/stretch.sh [MINUTES]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
bench="$build/bench/stretch_bench"
minutes="${1:-3}"
all=$(nproc)
for ratio in 0.95 1.05; do
  taskset -c 0 "$bench" "$minutes" "$ratio" 1 10
  taskset -c "0-$((all - 1))" "$bench" "$minutes" "$ratio" "$all" 10
  taskset -c 0 "$bench" "$minutes" "$ratio" 1 0
done
