# Sourced by the Slurm tests, after `set -euo pipefail`: with SNUGFIT (the
# program) as $1, sets snugfit, slurm (scripts/slurm) and work (a scratch
# folder removed at the end), starts a single-node cluster in work/cluster
# (stopped at the end) and exports its SLURM_CONF; exits 77 (a skip), saying
# why, when the cluster cannot start. Also fail and expect_in.
snugfit=$(realpath "$1")
slurm="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/scripts/slurm"
work=$(mktemp -d /tmp/snugfit-slurm-test-XXXXXX)
cluster="$work/cluster"
cleanup() {
  "$slurm/local-cluster.sh" stop "$cluster" || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
expect_in() { grep -qF -- "$1" "$2" || { cat "$2" >&2; fail "$3: '$1' not in $2"; }; }

set +e
conf=$("$slurm/local-cluster.sh" start "$cluster" 2>"$work/start.txt")
rc=$?
set -e
if [ "$rc" -eq 3 ]; then
  echo "SKIP: Slurm cannot start here: $(cat "$work/start.txt")"
  exit 77
fi
[ "$rc" -eq 0 ] || { cat "$work/start.txt" >&2; fail "the cluster did not start (exit code $rc)"; }
export SLURM_CONF="$conf"
