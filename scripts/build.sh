#!/usr/bin/env bash
# Configures and builds into build/ (or $SNUGFIT_BUILD_DIR). Extra arguments go
# to cmake's configure step; $SNUGFIT_TARGETS (space-separated) limits the build
# to those targets.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${SNUGFIT_BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
targets=()
for t in ${SNUGFIT_TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$build" --parallel "$(nproc)" "${targets[@]}"
