#!/usr/bin/python3
"""Judges a whole-store extraction (`pstfilter extract --all -o DIR STORE`)
with readers that share no code with the filter, and prints one JSON object:

  fidelity      compare_extract.py (pypff against olefile): the share of the
                store's properties carried exactly or with an allowed change,
                and its recipient, attachment and embedded-message pairing
  msgcheck_py   files with errors from msgcheck.py (olefile)
  msgcheck_js   files with errors from msgcheck.js (SheetJS cfb, msgreader),
                null when node or its packages are missing
  msgconvert    files msgconvert cannot turn into an .eml, null when absent
  reader_view   messages whose msgreader view (subject, recipient and
                attachment counts) differs from the store's
  poi           files Apache POI (poi.py) reads with an error the file causes
                (its own fault with PidTagMessageSubmissionId left out), null
                without a JDK or POI
  poi_view      messages whose POI view (subject, recipient and attachment
                counts) differs from the store's
  same_as       with --same-as OTHER (the same store extracted by the other
                compound-file writer): the files whose trees differ, read by
                olefile (every storage and its class id, every stream and its
                bytes), and the items written in one folder and not the other

Usage: extract_judges.py --store STORE --dir DIR --tools SHARED_TOOLS [--jobs N]
                         [--same-as OTHER]

Both checkers take every storage "__substg1.0_3701000D" for an attached
message; an OLE attachment (attach method 6, entry value 0xFFFFFFFF, 4) is a
storage of another kind and has no property stream.  Those reports are the
checker's mistake and are left out here.
"""
import argparse
import concurrent.futures
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

import olefile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import poi  # noqa: E402

OLE_OBJECT_ERROR = re.compile(r"^/A(\d+)/M/: no __properties_version1\.0 stream$")


def manifest_rows(directory):
    with open(os.path.join(directory, "manifest.jsonl"), encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def run_fidelity(tools, store, manifest):
    out = tempfile.NamedTemporaryFile(suffix=".jsonl", delete=False)
    out.close()
    subprocess.run(["/usr/bin/python3", os.path.join(tools, "msgfidelity", "compare_extract.py"),
                    "--store", store, "--manifest", manifest, "--json", out.name],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=1800)
    totals, messages = None, []
    with open(out.name, encoding="utf-8") as f:
        for line in f:
            d = json.loads(line)
            if d.get("type") == "totals":
                totals = d
            elif d.get("type") == "message":
                messages.append(d)
    os.unlink(out.name)
    return totals, messages


def is_ole_object(path, index):
    """True when attachment `index` of the file holds an OLE storage."""
    ole = olefile.OleFileIO(path)
    try:
        props = ole.openstream("__attach_version1.0_#%08X/__properties_version1.0" % index).read()
    finally:
        ole.close()
    for off in range(8, len(props) - 15, 16):
        tag, _flags, low, high = struct.unpack_from("<4I", props, off)
        if tag == 0x3701000D:
            return low == 0xFFFFFFFF and high == 4
    return False


def checker_errors(report):
    """A checker's errors for one file, less its reports on OLE attachments."""
    errors = []
    for e in report.get("errors", []):
        m = OLE_OBJECT_ERROR.match(e)
        if m and is_ole_object(report["file"], int(m.group(1))):
            continue
        errors.append(e)
    return errors


def run_msgcheck_py(tools, files):
    bad = []
    for start in range(0, len(files), 400):
        chunk = files[start:start + 400]
        p = subprocess.run(["/usr/bin/python3", os.path.join(tools, "msgcheck", "msgcheck.py")] + chunk,
                           capture_output=True, text=True, timeout=1800)
        for line in p.stdout.splitlines():
            d = json.loads(line)
            errors = checker_errors(d)
            if errors:
                bad.append({"file": d["file"], "errors": errors[:3]})
    return bad


def msgcheck_js_modules():
    for base in (os.environ.get("MSGCHECK_MODULES"), os.path.expanduser("~/.cache/msgcheck/node_modules")):
        if base and os.path.isdir(os.path.join(base, "cfb")):
            return base
    return None


def run_msgcheck_js(tools, files, jobs):
    if shutil.which("node") is None or msgcheck_js_modules() is None:
        return None, {}
    bad, views = [], {}

    def check(chunk):
        return subprocess.run(["node", os.path.join(tools, "msgcheck", "msgcheck.js"), "--summary"] + chunk,
                              capture_output=True, text=True, timeout=1800).stdout

    chunks = [files[i:i + 40] for i in range(0, len(files), 40)]
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        outputs = list(pool.map(check, chunks))
    for output in outputs:
        for line in output.splitlines():
            if not line.startswith("{"):
                continue
            d = json.loads(line)
            views[d["file"]] = d.get("msgreader") or {}
            errors = checker_errors(d)
            if errors:
                bad.append({"file": d["file"], "errors": errors[:3]})
    return bad, views


def convert_one(path):
    with tempfile.TemporaryDirectory() as tmp:
        eml = os.path.join(tmp, "m.eml")
        try:
            p = subprocess.run(["msgconvert", "--outfile", eml, path], capture_output=True, timeout=120)
        except subprocess.TimeoutExpired:
            return path, "timed out"
        if p.returncode != 0 or not os.path.exists(eml):
            return path, (p.stderr.decode("utf-8", "replace").strip() or "failed")[:200]
    return path, None


def run_msgconvert(files, jobs):
    if shutil.which("msgconvert") is None:
        return None
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        return [{"file": f, "error": e} for f, e in pool.map(convert_one, files) if e is not None]


def ole_tree(path):
    """Every entry of the file: path -> class id (storages) or bytes (streams)."""
    ole = olefile.OleFileIO(path)
    try:
        tree = {"/": ("storage", ole.root.clsid)}
        for entry in ole.listdir(streams=True, storages=True):
            if ole.get_type(entry) == olefile.STGTY_STORAGE:
                tree["/".join(entry)] = ("storage", ole.getclsid(entry))
            else:
                tree["/".join(entry)] = ("stream", ole.openstream(entry).read())
        return tree
    finally:
        ole.close()


def compare_writers(directory, other):
    mine = {r["key"]: r for r in manifest_rows(directory)}
    theirs = {r["key"]: r for r in manifest_rows(other)}
    diffs = []
    for key in sorted(set(mine) | set(theirs)):
        a, b = mine.get(key, {}), theirs.get(key, {})
        if a.get("status") != b.get("status") or a.get("file") != b.get("file"):
            diffs.append({"key": key, "status": [a.get("status"), b.get("status")]})
            continue
        if a.get("status") != "ok":
            continue
        ta = ole_tree(os.path.join(directory, a["file"]))
        tb = ole_tree(os.path.join(other, b["file"]))
        if ta != tb:
            differ = sorted(p for p in set(ta) | set(tb) if ta.get(p) != tb.get(p))
            diffs.append({"file": a["file"], "entries": differ[:5]})
    return diffs


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--store", required=True)
    ap.add_argument("--dir", required=True)
    ap.add_argument("--tools", required=True)
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--same-as")
    ap.add_argument("--poi-classes", help="a folder where PoiCheck is compiled already")
    a = ap.parse_args()

    rows = manifest_rows(a.dir)
    ok_rows = [r for r in rows if r.get("status") == "ok"]
    files = [os.path.join(a.dir, r["file"]) for r in ok_rows]
    # The readers run side by side.
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        fidelity = pool.submit(run_fidelity, a.tools, a.store, os.path.join(a.dir, "manifest.jsonl"))
        js = pool.submit(run_msgcheck_js, a.tools, files, a.jobs) if files else None
        py = pool.submit(run_msgcheck_py, a.tools, files) if files else None
        converted = pool.submit(run_msgconvert, files, a.jobs) if files else None
        same = pool.submit(compare_writers, a.dir, a.same_as) if a.same_as else None
        cp = poi.classpath(a.poi_classes) if files else None
        pois = pool.submit(poi.run, cp, files, a.jobs) if cp else None
        totals, messages = fidelity.result()
        js_bad, views = js.result() if js else (None, {})

    # msgreader's view against the store's (pypff's) counts, per message.
    by_file = {os.path.join(a.dir, m["file"]): m for m in messages}
    # The listed subject is the store's for notes; other kinds list theirs
    # under other fields.
    subjects = {os.path.join(a.dir, r["file"]): r.get("subject") for r in ok_rows
                if r.get("kind") == "note"}
    view_diffs = []
    for path, v in views.items():
        m = by_file.get(path)
        if not v or m is None:
            continue
        want = {"recipients": m["recipients"]["source"], "attachments": m["attachments"]["source"]}
        got = {"recipients": v.get("recipients"), "attachments": v.get("attachments")}
        if subjects.get(path) is not None:
            want["subject"] = subjects[path]
            got["subject"] = v.get("subject") or ""
        if want != got:
            view_diffs.append({"file": path, "store": want, "msgreader": got})

    poi_bad, poi_diffs = None, None
    if pois:
        poi_bad, poi_diffs = [], []
        for path, d in pois.result().items():
            errors = [e for e in d["errors"] if not poi.is_submission_id_bug(e)]
            if errors:
                poi_bad.append({"file": path, "errors": errors[:3]})
            m, v = by_file.get(path), d.get("view")
            if m is None or not v:
                continue
            want = {"recipients": m["recipients"]["source"], "attachments": m["attachments"]["source"]}
            got = {"recipients": len(v.get("recipients") or []), "attachments": v.get("attachments")}
            if subjects.get(path) is not None:
                want["subject"] = subjects[path]
                got["subject"] = v.get("subject") or ""
            if want != got:
                poi_diffs.append({"file": path, "store": want, "poi": got})

    result = {
        "manifest_lines": len(rows),
        "ok": len(ok_rows),
        "fidelity": totals,
        "msgcheck_py": py.result() if py else [],
        "msgcheck_js": js_bad,
        "msgconvert": converted.result() if converted else [],
        "reader_view": view_diffs if views else None,
        "same_as": same.result() if same else None,
        "poi": poi_bad,
        "poi_view": poi_diffs,
    }
    json.dump(result, sys.stdout)
    print()
    return 0


if __name__ == "__main__":
    sys.exit(main())
