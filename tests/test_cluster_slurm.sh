#!/usr/bin/env bash
# scripts/cluster/slurm-array.sbatch on a real one-node Slurm started here:
# munged with a key and socket of its own, slurmctld and slurmd in the
# foreground with a configuration in a temporary folder and ports of their
# own; the array (three tasks) submitted with sbatch --wait over a handful of
# stores, the shards merged, and the result checked against a local batch.
# The daemons are stopped by the pids this script started.  Skips (77) when
# not root or without the Debian packages slurmctld, slurmd, slurm-client
# and munge; every wait has a time limit.
set -euo pipefail
export PSTFILTER=$1 PSTSTORE=$2
here=$(cd "$(dirname "$0")" && pwd)
skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "the local Slurm needs root (slurmd runs jobs as their users)"
for tool in munged slurmctld slurmd sbatch sinfo; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || skip "$tool is not installed (Debian: slurmctld slurmd slurm-client munge)"
done
export PATH=$PATH:/usr/sbin
tmp=$(mktemp -d)
pids=()
stop() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap stop EXIT
fail() {
  echo "FAIL: $*"
  for log in "$tmp"/*.log; do echo "--- $log"; tail -n 20 "$log"; done
  exit 1
}

# Two free ports for the daemons.
read -r ctld_port node_port < <(python3 -c '
import socket
s = [socket.socket() for _ in range(2)]
for x in s: x.bind(("127.0.0.1", 0))
print(*[x.getsockname()[1] for x in s])')

mkdir -p "$tmp/munge" "$tmp/state" "$tmp/spool" "$tmp/out"
chmod 700 "$tmp/munge"
dd if=/dev/urandom of="$tmp/munge/munge.key" bs=1024 count=1 status=none
chmod 400 "$tmp/munge/munge.key"
socket=$tmp/munge/munge.socket
munged --force --socket="$socket" --key-file="$tmp/munge/munge.key" \
  --pid-file="$tmp/munge/munged.pid" --log-file="$tmp/munged.log" \
  --seed-file="$tmp/munge/munged.seed" --foreground > "$tmp/munged-console.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -S "$socket" ] && break; sleep 0.1; done
[ -S "$socket" ] || fail "munged did not make its socket"

host=$(hostname -s)
cpus=$(nproc)
mem=$(( $(awk '/MemTotal/ {print $2}' /proc/meminfo) / 1024 / 2 ))
cat > "$tmp/slurm.conf" <<CONF
ClusterName=pstfilterci
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$node_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$socket
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
MpiDefault=none
ReturnToService=2
StateSaveLocation=$tmp/state
SlurmdSpoolDir=$tmp/spool
SlurmctldPidFile=$tmp/slurmctld.pid
SlurmdPidFile=$tmp/slurmd.pid
SlurmctldLogFile=$tmp/slurmctld.log
SlurmdLogFile=$tmp/slurmd.log
SlurmctldTimeout=30
SlurmdTimeout=30
NodeName=ci1 NodeHostname=$host NodeAddr=127.0.0.1 CPUs=$cpus RealMemory=$mem State=UNKNOWN
PartitionName=ci Nodes=ci1 Default=YES MaxTime=INFINITE State=UP
CONF
export SLURM_CONF=$tmp/slurm.conf
slurmctld -D -i -f "$SLURM_CONF" > "$tmp/slurmctld-console.log" 2>&1 &
pids+=($!)
slurmd -D -N ci1 -f "$SLURM_CONF" > "$tmp/slurmd-console.log" 2>&1 &
pids+=($!)
up=""
for _ in $(seq 60); do
  if [ "$(timeout 5 sinfo -h -n ci1 -o %t 2>/dev/null)" = "idle" ]; then up=1; break; fi
  sleep 0.5
done
[ -n "$up" ] || fail "the node did not come up idle within 30 s"

. "$here/cluster_common.sh"
cluster_make_stores "$tmp"
timeout 120 sbatch --wait --array=0-2 --cpus-per-task=2 --mem-per-cpu=200M --time=5 \
  --output="$tmp/task-%a.log" --chdir="$tmp" \
  "$here/../scripts/cluster/slurm-array.sbatch" "$tmp/stores.txt" "$tmp/out" \
  > "$tmp/sbatch.log" 2>&1 || true  # tasks with a failed store end with exit 6
cat "$tmp/sbatch.log"
for i in 0 1 2; do [ -f "$tmp/out/batch-$i-of-3.jsonl" ] || fail "no report of task $i"; done
rc=0
timeout 30 "$PSTFILTER" batch --report "$tmp/out" > "$tmp/totals" || rc=$?
cat "$tmp/totals"
[ "$rc" -eq 6 ] || fail "batch --report: exit $rc, 6 expected"
cluster_compare "$tmp/local" "$tmp/out" || fail "the array's results differ from the local batch"
