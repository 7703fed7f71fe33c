#!/usr/bin/env bash
# scripts/cluster/parallel.sh on this machine (GNU parallel, sshlogin ":"):
# three shards of a handful of stores, merged, agree with one local batch.
# Skips (77) without GNU parallel.
set -euo pipefail
export PSTFILTER=$1 PSTSTORE=$2
here=$(cd "$(dirname "$0")" && pwd)
command -v parallel >/dev/null || { echo "SKIP: GNU parallel is not installed"; exit 77; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
. "$here/cluster_common.sh"
cluster_make_stores "$tmp"
echo : > "$tmp/hosts"
rc=0
timeout 120 "$here/../scripts/cluster/parallel.sh" "$tmp/stores.txt" "$tmp/out" \
  --sshloginfile "$tmp/hosts" --shards 3 > "$tmp/totals" || rc=$?
cat "$tmp/totals"
[ "$rc" -eq 6 ] || { echo "parallel.sh: exit $rc, 6 expected"; exit 1; }
ls "$tmp/out"/batch-{0,1,2}-of-3.jsonl >/dev/null
grep -q '^stores     6$' "$tmp/totals"
cluster_compare "$tmp/local" "$tmp/out"
