"""Message files from Python are the tool's, byte for byte, .msg and .eml:
to_bytes() and save() against `extract --item`, export() against
`extract --all` (the manifest, the summary less its timings, and every
file)."""
import json
import os
import warnings

import pytest

import pstfilter
from conftest import PASSWORDS, run_cli, sample, sample_names

READABLE = [n for n in sample_names() if not n.startswith("bad-") and "unknown" not in n
            or n in PASSWORDS]


@pytest.mark.parametrize("name", READABLE or ["(no samples)"])
def test_to_bytes_equals_extract_item(name, tmp_path):
    path = sample(name)
    password = PASSWORDS.get(name)
    with pstfilter.open(path, password=password) as store:
        items = list(store)
        # Every item of a small store, a spread of a large one; both formats.
        step = max(1, len(items) // 12)
        for item in items[::step]:
            for format in ("msg", "eml"):
                out = str(tmp_path / ("%d.%s" % (item.number, format)))
                code, _, err = run_cli("extract", "--item", str(item.number), "--format", format,
                                       "-o", out, path, password=password, tmp=str(tmp_path))
                assert code == 0, err
                told = [l[len("pstfilter: "):] for l in err.splitlines()]
                with open(out, "rb") as f:
                    expected = f.read()
                with warnings.catch_warnings(record=True) as caught:
                    warnings.simplefilter("always")
                    assert item.to_bytes(format) == expected, (item, format)
                    saved = str(tmp_path / ("saved." + format))
                    item.save(saved)  # the format from the name's ending
                assert [str(w.message) for w in caught] == told * 2
                with open(saved, "rb") as f:
                    assert f.read() == expected


def read_tree(root):
    files = {}
    for folder, _, names in os.walk(root):
        for n in names:
            if n in ("manifest.jsonl", "summary.json"):
                continue
            p = os.path.join(folder, n)
            with open(p, "rb") as f:
                files[os.path.relpath(p, root)] = f.read()
    return files


def manifest(root):
    with open(os.path.join(root, "manifest.jsonl"), encoding="utf-8") as f:
        return sorted((json.loads(line) for line in f), key=lambda r: r["item"])


def summary_less_timing(summary):
    return {k: v for k, v in summary.items() if k != "seconds"}


@pytest.mark.parametrize("name,format", [("unicode-12-folders.pst", "msg"),
                                         ("ansi-294-messages-password.pst", "msg"),
                                         ("unicode-attachments-embedded.pst", "msg"),
                                         ("unicode-attachments-embedded.pst", "eml"),
                                         ("ansi-294-messages-password.pst", "eml"),
                                         ("unicode-mixed-59-items.pst", "auto"),
                                         ("unicode-12-folders.pst", "mbox"),
                                         ("unicode-12-folders.pst", "maildir")])
def test_export_equals_extract_all(name, format, tmp_path):
    path = sample(name)
    password = PASSWORDS.get(name)
    cli_dir, py_dir = str(tmp_path / "cli"), str(tmp_path / "py")
    code, _, err = run_cli("extract", "--all", "--jobs", "3", "--format", format, "-o", cli_dir,
                           path, password=password, tmp=str(tmp_path))
    assert code == 0, err
    seen = []
    with pstfilter.open(path, password=password) as store:
        summary = store.export(py_dir, format=format, jobs=3,
                               progress=lambda done, listed: seen.append((done, listed)))
    with open(os.path.join(cli_dir, "summary.json")) as f:
        assert summary_less_timing(summary) == summary_less_timing(json.load(f))
    assert summary["written"] == summary["listed"] > 0
    assert manifest(py_dir) == manifest(cli_dir)
    assert read_tree(py_dir) == read_tree(cli_dir)
    assert seen and seen[-1] == (summary["listed"], summary["listed"])
    assert all(a[0] <= b[0] for a, b in zip(seen, seen[1:]))


def test_export_resume_stop_and_formats(small_store, tmp_path):
    out = str(tmp_path / "out")
    with pstfilter.open(small_store) as store:
        # A progress callback that answers False stops the run as Ctrl-C does
        # (what was written by then stays, the rest is cancelled).
        with pytest.raises(KeyboardInterrupt):
            store.export(out, jobs=1, progress=lambda done, listed: False)
        with open(os.path.join(out, "summary.json")) as f:
            stopped = json.load(f)
        assert stopped["interrupted"]
        assert stopped["written"] + stopped["cancelled"] == stopped["listed"] == len(store)
        # Resumed: the files a stopped run wrote are kept only when it had
        # hashed the store (the tool's rule), so a whole run is resumed.
        done = store.export(out, jobs=2)
        again = store.export(out, jobs=2, resume=True)
        assert done["written"] == again["kept"] == again["listed"] == len(store)
        assert not again["interrupted"]
        # A callback that raises stops the run and its exception comes through.
        def broken(done, listed):
            raise RuntimeError("from the callback")
        with pytest.raises(RuntimeError, match="from the callback"):
            store.export(str(tmp_path / "other"), jobs=1, progress=broken)
