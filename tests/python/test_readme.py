"""The README's Python example runs as written, on a store named mail.pst
in the current folder (a pststore store whose first message has the key
the example looks up)."""
import contextlib
import io
import json
import os
import re

from conftest import build_store

README = os.path.join(os.environ.get("PST_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "../..")),
                      "README.md")


def readme_example():
    with open(README, encoding="utf-8") as f:
        text = f.read()
    section = text[text.index("\n## Python\n"):]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


def test_readme_example_runs(tmp_path, monkeypatch):
    build_store(tmp_path, "mail.pst", "--folders", "2", "--messages", "12")
    monkeypatch.chdir(tmp_path)
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        exec(compile(readme_example(), "README.md", "exec"), {"__name__": "readme"})
    assert "StoreInfo(" in printed.getvalue()
    with open(tmp_path / "out" / "summary.json") as f:
        summary = json.load(f)
    assert summary["listed"] == summary["written"] + summary["kept"] > 0
    # One file an item, each its own.
    saved = sorted(os.listdir(tmp_path / "items"))
    assert saved == sorted("%d.msg" % n for n in range(summary["listed"]))
    assert all(os.path.getsize(tmp_path / "items" / name) > 0 for name in saved)
