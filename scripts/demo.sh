#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job on the built-in demo.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
# Fits the built-in synthetic 20-second source to 18 seconds; the result lands in build/.
cd "$root/build"
./bin/snugfit fit demo: --target 18s -o demo-fitted.mp4
