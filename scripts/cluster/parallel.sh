#!/usr/bin/env bash
# pstfilter batch in shards under GNU parallel, over ssh hosts that share
# ROOT and see the stores at the same paths, then the shards' reports merged:
#
#   scripts/cluster/parallel.sh LISTFILE ROOT [--sshloginfile FILE] [--shards N]
#                               [-- pstfilter batch options]
#
# Without --sshloginfile the shards run here (parallel -S :).  Each host runs
# one shard at a time, and the shard takes all of that host's cores (batch
# --jobs defaults to them); shards are handed to hosts as they free up, so
# more shards than hosts evens out stores of unequal size (default: 4 a
# host).  The program is $PSTFILTER, else pstfilter on the PATH, at the same
# path on every host.  Each shard runs with --resume: running the script
# again carries on where it stopped.  The exit status is that of
# `pstfilter batch --report ROOT`: 0 when every store is done.
set -euo pipefail
usage() {
  echo "usage: $0 LISTFILE ROOT [--sshloginfile FILE] [--shards N] [-- pstfilter batch options]" >&2
  exit 2
}
[ $# -ge 2 ] || usage
list=$1 root=$2
shift 2
login=(-S :)
hosts=1
shards=""
extra=()
while [ $# -gt 0 ]; do
  case $1 in
    --sshloginfile)
      [ $# -ge 2 ] || usage
      login=(--sshloginfile "$2")
      hosts=$(grep -cvE '^[[:space:]]*(#|$)' "$2" || true)
      [ "$hosts" -gt 0 ] || { echo "$0: no hosts in $2" >&2; exit 2; }
      shift 2 ;;
    --shards)
      [ $# -ge 2 ] && [ "$2" -gt 0 ] 2>/dev/null || usage
      shards=$2
      shift 2 ;;
    --) shift; extra=("$@"); break ;;
    *) usage ;;
  esac
done
shards=${shards:-$((4 * hosts))}
pstfilter=${PSTFILTER:-pstfilter}
# A shard with a failed store exits 6; the report below says which.
seq 0 $((shards - 1)) | parallel --will-cite -q "${login[@]}" -j 1 --halt never \
  "$pstfilter" batch --quiet --resume --from "$list" --shard "{}/$shards" -o "$root" "${extra[@]}" || true
exec "$pstfilter" batch --report "$root"
