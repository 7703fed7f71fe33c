#!/usr/bin/env bash
# pstfilter batch as a Slurm array job: array task I of N runs
#   pstfilter batch --from LISTFILE --shard I/N --resume -o ROOT
# on the stores at positions I, I+N, ... of the sorted list.  ROOT must be on
# a file system every node shares, and the stores must have the same paths
# on every node.
#
#   n=16
#   sbatch --array=0-$((n-1)) scripts/cluster/slurm-array.sbatch stores.txt /shared/out
#   # when every task has ended:
#   pstfilter batch --report /shared/out      # merges ROOT/batch-I-of-N.jsonl
#
# N is the highest array index plus one; to rerun some tasks only (say
# --array=3,7 of 16), export PSTFILTER_SHARDS=16.  Further arguments after
# ROOT go to pstfilter batch (--list, --timeout S, --passwords FILE, ...).
# The program is $PSTFILTER, else pstfilter on the PATH; sbatch passes the
# submitting shell's environment on (--export=ALL).  --resume makes a task
# that was requeued or resubmitted carry on where its shard stopped.
#
# One task runs up to --cpus-per-task stores at once, each in a child
# process with one extraction job; a child needs roughly 15-40 MB plus what
# its largest messages take, so 1 GB per CPU leaves ample room.  --time must
# cover the task's share of the stores (hundreds of MB a minute per CPU is
# a safe guess; measure one shard first).  Override any of these on the
# sbatch command line.
#SBATCH --job-name=pstfilter-batch
#SBATCH --cpus-per-task=8
#SBATCH --mem-per-cpu=1G
#SBATCH --time=24:00:00
#SBATCH --output=pstfilter-batch-%A_%a.out
set -euo pipefail
if [ $# -lt 2 ]; then
  echo "usage: sbatch --array=0-(N-1) $0 LISTFILE ROOT [pstfilter batch options]" >&2
  exit 2
fi
list=$1 root=$2
shift 2
: "${SLURM_ARRAY_TASK_ID:?submit this script with sbatch --array=0-(N-1)}"
shards=${PSTFILTER_SHARDS:-$((SLURM_ARRAY_TASK_MAX + 1))}
exec "${PSTFILTER:-pstfilter}" batch --quiet --resume --jobs "${SLURM_CPUS_PER_TASK:-1}" \
  --from "$list" --shard "$SLURM_ARRAY_TASK_ID/$shards" -o "$root" "$@"
