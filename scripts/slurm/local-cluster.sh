#!/usr/bin/env bash
# A single-node Slurm cluster in a scratch folder, for tests and trials on one
# machine (Debian's slurm-wlm and munge; as root; no systemd, no cgroups).
#
#   local-cluster.sh start DIR   starts munged, slurmctld and slurmd with all
#                                their files in DIR and waits for the node;
#                                prints the SLURM_CONF to export
#   local-cluster.sh stop DIR    cancels what is queued and stops the daemons
#                                by the pids in their pid files
#
# Its own munge socket and key and its own ports, so it neither needs nor
# disturbs a cluster the machine may already run. Exit code 3 when it cannot
# start (the message says why): the caller may skip what needed it.
set -euo pipefail

usage() { echo "usage: $0 start|stop DIR" >&2; exit 2; }
[ $# -eq 2 ] || usage
action=$1
S=$(mkdir -p "$2" && cd "$2" && pwd)
conf="$S/slurm.conf"

cannot() { echo "local-cluster: cannot start Slurm: $*" >&2; exit 3; }

stop_pid_file() {
  local f=$1 pid
  [ -f "$f" ] || return 0
  pid=$(cat "$f" 2>/dev/null || true)
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  fi
  rm -f "$f"
}

# A port nothing listens on, from a range the usual services leave alone.
free_port() {
  local p
  for _ in $(seq 100); do
    p=$(( 20000 + RANDOM % 20000 ))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return; fi
  done
  cannot "no free port found"
}

case "$action" in
stop)
  if [ -f "$conf" ]; then
    SLURM_CONF="$conf" scancel --full --quiet --user="$(id -un)" 2>/dev/null || true
  fi
  stop_pid_file "$S/slurmd.pid"
  stop_pid_file "$S/slurmctld.pid"
  stop_pid_file "$S/munged.pid"
  exit 0
  ;;
start) ;;
*) usage ;;
esac

[ "$(id -u)" -eq 0 ] || cannot "the daemons run as root here, and this is user $(id -un)"
for p in munged slurmctld slurmd; do
  [ -x "/usr/sbin/$p" ] || cannot "/usr/sbin/$p is missing (Debian packages munge and slurm-wlm; scripts/install-deps.sh installs them)"
done
for p in munge sbatch sinfo scancel; do
  command -v "$p" >/dev/null || cannot "$p is missing (Debian packages munge and slurm-client)"
done

host=$(hostname -s)
mkdir -p "$S/state" "$S/spool" "$S/munge"
chmod 700 "$S/munge"

# munge: a key of this cluster's own and a daemon on a socket in DIR.
key="$S/munge/munge.key"
[ -f "$key" ] || { dd if=/dev/urandom bs=1 count=1024 of="$key" 2>/dev/null; chmod 400 "$key"; }
sock="$S/munge/munge.socket"
/usr/sbin/munged --force --socket="$sock" --key-file="$key" --pid-file="$S/munged.pid" \
  --log-file="$S/munge/munged.log" --seed-file="$S/munge/munged.seed" 2>"$S/munge/start.txt" \
  || cannot "munged did not start: $(tail -n 1 "$S/munge/start.txt")"
munge --socket="$sock" -n | unmunge --socket="$sock" >/dev/null 2>&1 || cannot "munge does not answer on $sock"

cpus=$(nproc)
mem=$(awk '/MemAvailable/ { m = int($2 / 1024) - 1024; print (m < 512 ? 512 : m) }' /proc/meminfo)
cat >"$conf" <<CONF
ClusterName=local
SlurmctldHost=$host
SlurmctldPort=$(free_port)
SlurmdPort=$(free_port)
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$sock
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
SlurmUser=root
ReturnToService=2
JobAcctGatherType=jobacct_gather/none
MpiDefault=none
SlurmctldPidFile=$S/slurmctld.pid
SlurmdPidFile=$S/slurmd.pid
StateSaveLocation=$S/state
SlurmdSpoolDir=$S/spool
SlurmctldLogFile=$S/ctld.log
SlurmdLogFile=$S/d.log
NodeName=$host CPUs=$cpus RealMemory=$mem State=UNKNOWN
PartitionName=main Nodes=$host Default=YES MaxTime=INFINITE State=UP
CONF
export SLURM_CONF="$conf"

/usr/sbin/slurmctld -f "$conf" || cannot "slurmctld did not start (see $S/ctld.log): $(tail -n 1 "$S/ctld.log" 2>/dev/null)"
/usr/sbin/slurmd -f "$conf" || cannot "slurmd did not start (see $S/d.log): $(tail -n 1 "$S/d.log" 2>/dev/null)"

# The node is ready when it is idle.
for _ in $(seq 150); do
  state=$(sinfo --noheader --nodes="$host" --format=%t 2>/dev/null || true)
  case "$state" in
  idle*) echo "$conf"; exit 0 ;;
  esac
  sleep 0.2
done
cannot "the node did not become idle in 30 s (state: ${state:-none}; logs: $S/ctld.log, $S/d.log)"
