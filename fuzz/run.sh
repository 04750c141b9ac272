#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) in their own build folder and runs each on its
# seed corpus in tests/fuzz-corpus/ for a bounded time, printing how long each
# took. New inputs go to a scratch folder, never into the seed corpus; a
# crash, leak or timeout is written there too and fails the script.
#   FUZZ_BUILD_DIR (build-fuzz), FUZZ_SECONDS (15 per target), FUZZ_JOBS (nproc)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${FUZZ_BUILD_DIR:-$root/build-fuzz}"
seconds="${FUZZ_SECONDS:-15}"
jobs="${FUZZ_JOBS:-$(nproc)}"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSNUGFIT_FUZZ=ON \
  -DSNUGFIT_BUILD_TESTS=OFF -DSNUGFIT_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --parallel "$jobs" --target fuzz

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failed=0
for target in action_data cut_list settings time_args subtitles media; do
  mkdir -p "$work/$target/new" "$work/$target/found"
  options=(-max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/$target/found/")
  case "$target" in
    # Media files: small ones only, so each run stays short. The target
    # itself waits for the threads of each fit to end, bounds the frames and
    # FFmpeg's single allocations, and keeps a smaller ASan quarantine (see
    # fuzz/MediaFuzzer.cpp): leak checks between inputs hold, and runs of
    # 90 to 120 s peaked at 230 to 390 MB.
    media) options+=(-max_len=16384) ;;
    subtitles) options+=(-max_len=4096) ;;
    *) options+=(-max_len=4096) ;;
  esac
  start=$(date +%s%N)
  if ! "$build/fuzz/fuzz_$target" "${options[@]}" "$work/$target/new" "$root/tests/fuzz-corpus/$target" >"$work/$target/log" 2>&1; then
    failed=1
    echo "fuzz_$target: FAILED"
    grep -E "ERROR|SUMMARY|Test unit written" "$work/$target/log" | head -20 || true
    for f in "$work/$target/found/"*; do [ -e "$f" ] && { echo "input ($f), base64:"; base64 -w0 "$f"; echo; }; done
  fi
  end=$(date +%s%N)
  runs=$(grep -Eo "stat::number_of_executed_units: *[0-9]+" "$work/$target/log" | grep -Eo "[0-9]+$" || echo "?")
  ms=$(( (end - start) / 1000000 ))
  printf 'fuzz_%s: %d.%01d s, %s inputs run\n' "$target" $((ms / 1000)) $((ms % 1000 / 100)) "$runs"
done
exit "$failed"
