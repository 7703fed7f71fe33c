#!/usr/bin/python3
"""What three .msg readers show of each file, one JSON line per file:

  poi        Apache POI (poi.py): its errors, subject, body, RTF read as text
             by the JDK's RTF reader, whether it found HTML, recipients
  msgreader  @kenjiuno/msgreader (msgreader_view.js): subject, body, recipients
  msgconvert the text/plain part of the e-mail msgconvert makes of the file

A reader that is not installed gives null.  Usage: reader_bodies.py FILE.msg...
"""
import email
import email.policy
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import poi  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def msgreader_views(files):
    base = os.environ.get("MSGCHECK_MODULES") or os.path.expanduser("~/.cache/msgcheck/node_modules")
    if shutil.which("node") is None or not os.path.isdir(os.path.join(base, "@kenjiuno", "msgreader")):
        return {}
    p = subprocess.run(["node", os.path.join(HERE, "msgreader_view.js")] + files,
                       capture_output=True, text=True, timeout=600)
    return {d["file"]: d for d in map(json.loads, p.stdout.splitlines())}


def msgconvert_text(path):
    with tempfile.TemporaryDirectory() as tmp:
        eml = os.path.join(tmp, "m.eml")
        p = subprocess.run(["msgconvert", "--outfile", eml, path], capture_output=True, timeout=120)
        if p.returncode != 0 or not os.path.exists(eml):
            return {"error": p.stderr.decode("utf-8", "replace")[:300]}
        with open(eml, "rb") as f:
            m = email.message_from_binary_file(f, policy=email.policy.default)
        part = m.get_body(("plain",))
        return {"text": part.get_content() if part is not None else None}


def main():
    files = sys.argv[1:]
    cp = poi.classpath()
    pois = poi.run(cp, files) if cp else {}
    readers = msgreader_views(files)
    convert = shutil.which("msgconvert") is not None
    for f in files:
        print(json.dumps({"file": f, "poi": pois.get(f), "msgreader": readers.get(f),
                          "msgconvert": msgconvert_text(f) if convert else None}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
