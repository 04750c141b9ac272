#!/usr/bin/env bash
# Lip sync over a long programme: a 29.97 fps picture with a sync mark (a white
# square in its corner for 0.1 s every 10.01 s) and its sound, loudness-swung
# pink noise with a 1 kHz beep under every mark, fitted 3 % shorter and 2 %
# longer. For each fit, per 20 minutes of source, how far the sound runs from
# its picture: from the cut lists (over all time) and from the marks and beeps
# of the fitted file. The last 20 minutes should be no worse than the first.
# FIT_ARGS adds options to every fit (e.g. "--set Orr.Pacewell.ExactLevels=true").
#   SNUGFIT_BUILD_DIR=build bash bench/long_sync.sh [seconds=7200] [snugfit programs to compare...]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
seconds="${1:-7200}"
shift || true
[ "$#" -gt 0 ] || set -- "$build/bin/snugfit"
programme="$scratch/programme.mkv"
ffmpeg -nostdin -v error -y \
  -f lavfi -i "testsrc2=size=160x90:rate=30000/1001:duration=$seconds" \
  -f lavfi -i "anoisesrc=d=$seconds:c=pink:r=48000:a=0.3" \
  -f lavfi -i "aevalsrc='0.5*sin(2*PI*1000*t)*lt(mod(t\,10.01)\,0.1)':s=48000:d=$seconds" \
  -filter_complex "[0]drawbox=x=0:y=0:w=16:h=16:color=white:t=fill:enable='lt(mod(n,300),3)'[v];
    [1]volume='0.03+0.97*abs(sin(2*PI*1.7*t))':eval=frame[n];
    [n][2]amix=inputs=2:normalize=0,pan=stereo|c0=c0|c1=c0[a]" \
  -map "[v]" -map "[a]" -c:v libx264 -preset ultrafast -crf 18 -pix_fmt yuv420p -c:a flac "$programme"
echo "== the programme itself"
/usr/bin/python3 "$root/bench/sync_over_time.py" "$programme"
for snugfit in "$@"; do
  for target in -3% +2%; do
    echo "== $snugfit: $seconds s programme fitted $target"
    "$snugfit" fit -q "$programme" --target "$target" -o "$scratch/fitted.mkv" --preset ultrafast --audio-codec flac \
      --cuts "$scratch/v.json" --audio-cuts "$scratch/a.json" ${FIT_ARGS:-}
    /usr/bin/python3 "$root/bench/sync_over_time.py" "$scratch/v.json" "$scratch/a.json" "$scratch/fitted.mkv"
  done
done
