# Shared by the cluster tests (sourced): a handful of built stores and a list
# of them, the same stores through a local `pstfilter batch`, and the check
# that a cluster's merged report and files agree with it.
#   cluster_make_stores DIR      -> DIR/stores/*, DIR/stores.txt, DIR/local (the local batch)
#   cluster_compare LOCAL ROOT   -> exit 1 with the differences
# Needs PSTFILTER and PSTSTORE set.

cluster_make_stores() {
  local dir=$1
  mkdir -p "$dir/stores/b"
  "$PSTSTORE" synth --messages 120 --seed 1 "$dir/stores/mail.pst" >/dev/null
  "$PSTSTORE" synth --messages 80 --seed 2 --variant ansi "$dir/stores/old.pst" >/dev/null
  "$PSTSTORE" synth --messages 60 --seed 3 --variant 4k "$dir/stores/cache.ost" >/dev/null
  "$PSTSTORE" synth --messages 40 --seed 4 "$dir/stores/b/mail.pst" >/dev/null
  "$PSTSTORE" synth --messages 30 --seed 5 --password locked "$dir/stores/locked.pst" >/dev/null
  printf 'not a store\n' > "$dir/stores/b/bad.pst"
  find "$dir/stores" -type f | sort > "$dir/stores.txt"
  local rc=0
  timeout 120 "$PSTFILTER" batch --quiet --jobs 2 --from "$dir/stores.txt" -o "$dir/local" || rc=$?
  [ "$rc" -eq 6 ] || { echo "local batch: exit $rc (6 expected: one bad, one locked store)"; return 1; }
}

# Same stores, ids, statuses and counts in both reports, and per store the
# same files with the same hashes.
cluster_compare() {
  python3 - "$1" "$2" <<'PY'
import json, os, sys
local, root = sys.argv[1:3]
def report(d):
    with open(os.path.join(d, "batch.jsonl")) as f:
        return {r["path"]: r for r in map(json.loads, f)}
def files(d, store_id):
    p = os.path.join(d, store_id, "manifest.jsonl")
    if not os.path.exists(p):
        return None
    with open(p) as f:
        return sorted((r["file"], r["sha256"], r["status"]) for r in map(json.loads, f))
a, b = report(local), report(root)
bad = []
if sorted(a) != sorted(b):
    bad.append("stores differ: %s" % sorted(set(a) ^ set(b)))
for path in sorted(set(a) & set(b)):
    for key in ("store_id", "sha256", "size", "variant", "status", "password", "items", "written", "failed", "exit"):
        if a[path][key] != b[path][key]:
            bad.append("%s: %s %r != %r" % (path, key, a[path][key], b[path][key]))
    if a[path]["store_id"] and files(local, a[path]["store_id"]) != files(root, b[path]["store_id"]):
        bad.append("%s: the files differ" % path)
statuses = sorted(r["status"] for r in a.values())
if statuses != ["done"] * 4 + ["failed", "skipped"]:
    bad.append("local statuses %s" % statuses)
if bad:
    print("\n".join(bad))
    sys.exit(1)
print("reports agree: %d stores, %d files" % (len(a), sum(len(files(local, r["store_id"]) or []) for r in a.values() if r["store_id"])))
PY
}
