"""Apache POI's HSMF (the .msg reader inside Apache Tika) as an oracle:
compiles PoiCheck.java beside this file against Debian's libapache-poi-java
and runs it over .msg files.  Everything is None when no JDK or no POI is
installed, so that callers skip.

POI's own fault, not the file's: a PidTagMessageSubmissionId
(__substg1.0_00470102) that is empty, as stores hold it, makes
MessageSubmissionChunk throw while it parses the value; the store's value is
copied as it is, so that error is told apart (POI_SUBMISSION_ID_BUG).
"""
import atexit
import concurrent.futures
import json
import os
import shutil
import subprocess
import tempfile

JARS = ["poi.jar", "poi-scratchpad.jar", "commons-collections4.jar", "commons-math3.jar",
        "commons-codec.jar"]
HERE = os.path.dirname(os.path.abspath(__file__))


def is_submission_id_bug(error):
    return "MessageSubmissionChunk" in error or "__substg1.0_00470102" in error


def classpath(compiled=None):
    """The class path with PoiCheck compiled into a temporary folder, or None.

    `compiled` names a folder where PoiCheck.class already is (many judges
    run at once share one compilation: javac side by side 40 times can fail
    for want of memory)."""
    if shutil.which("javac") is None or shutil.which("java") is None:
        return None
    jars = [os.path.join("/usr/share/java", j) for j in JARS]
    if not all(os.path.exists(j) for j in jars[:2]):
        return None
    jars = [j for j in jars if os.path.exists(j)]
    if compiled and os.path.exists(os.path.join(compiled, "PoiCheck.class")):
        return ":".join(jars + [compiled])
    out = compiled or tempfile.mkdtemp(prefix="poicheck-")
    if not compiled:
        atexit.register(shutil.rmtree, out, True)
    os.makedirs(out, exist_ok=True)
    p = subprocess.run(["javac", "-J-Xmx256m", "-nowarn", "-cp", ":".join(jars), "-d", out,
                        os.path.join(HERE, "PoiCheck.java")], capture_output=True, text=True)
    if p.returncode != 0:
        raise RuntimeError("PoiCheck.java does not compile: " + p.stderr[-2000:])
    return ":".join(jars + [out])


def run(cp, files, jobs=2):
    """file -> PoiCheck's record for it (errors and view)."""
    def check(chunk):
        p = subprocess.run(["java", "-Xmx512m", "-Djava.awt.headless=true", "-cp", cp, "PoiCheck"] + chunk,
                           capture_output=True, text=True, timeout=1800)
        return p.stdout
    chunks = [files[i:i + 200] for i in range(0, len(files), 200)]
    records = {}
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        for output in pool.map(check, chunks):
            for line in output.splitlines():
                if line.startswith("{"):
                    d = json.loads(line)
                    records[d["file"]] = d
    for f in files:
        records.setdefault(f, {"file": f, "errors": ["PoiCheck gave no answer"], "view": None})
    return records


if __name__ == "__main__":
    # poi.py --compile DIR: compiles PoiCheck into DIR once; prints nothing.
    import sys
    if len(sys.argv) == 3 and sys.argv[1] == "--compile":
        classpath(sys.argv[2])
