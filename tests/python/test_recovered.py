"""Recovered items on the real samples: every message that pff-tools'
recovery (pffexport -m recovered) finds is recovered with the same subject,
sender and times; nothing live is reported as deleted or orphaned; the
module's store.recovered() is `list --recovered`'s rows, and each item is
extracted."""
import datetime
import json
import os
import re
import shutil
import subprocess

import pytest

import pstfilter
from conftest import as_jsonl, run_cli, sample, sample_names

PFFEXPORT = shutil.which("pffexport")
MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]
TYPE_MESSAGE = 0x04


def pff_time(text):
    """pffexport's "Jun 28, 2010 14:28:58.000000000 UTC" to the millisecond."""
    m = re.match(r"(\w{3}) (\d\d), (\d{4}) (\d\d):(\d\d):(\d\d)\.(\d{3})", text or "")
    if not m or m.group(3) == "1601":
        return None
    return datetime.datetime(int(m.group(3)), MONTHS.index(m.group(1)) + 1, int(m.group(2)),
                             int(m.group(4)), int(m.group(5)), int(m.group(6)),
                             int(m.group(7)) * 1000, tzinfo=datetime.timezone.utc)


def ms(value):
    return None if value is None else value.replace(microsecond=value.microsecond // 1000 * 1000)


def pff_recovered(path, tmp):
    """The messages pffexport recovers at the top of its tree: (node id,
    subject, sender name, delivery, modification)."""
    target = os.path.join(tmp, "pff")
    log = os.path.join(tmp, "pff.log")
    subprocess.run([PFFEXPORT, "-m", "recovered", "-q", "-l", log, "-t", target, path],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
    root = target + ".recovered/"
    found, pending = [], None
    for line in open(log, errors="replace") if os.path.exists(log) else []:
        m = re.match(r"Processing email: \d+ \(identifier: (\d+)\) in path: (.*)$", line)
        if m:
            pending = int(m.group(1)) if m.group(2) == root else None
            continue
        m = re.match(r"Created directory: (.*)\.$", line)
        if m and pending is not None:
            headers = {}
            with open(os.path.join(m.group(1), "OutlookHeaders.txt"), errors="replace") as f:
                for h in f:
                    key, _, value = h.partition(":")
                    headers[key.strip()] = value.strip()
            found.append((pending, headers.get("Subject", ""), headers.get("Sender name", ""),
                          pff_time(headers.get("Delivery time")),
                          pff_time(headers.get("Modification time"))))
            pending = None
    return found


@pytest.mark.parametrize("name", sample_names() or ["(no samples)"])
def test_recovered_samples(name, tmp_path):
    path = sample(name)
    try:
        store = pstfilter.open(path, skip_password_check=True)
    except pstfilter.Error:
        return  # the damaged and non-store samples: refused, as without recovery
    with store:
        live = list(store)
        recovered = list(store.recovered())
        live_keys = {i.key for i in live}
        for item in recovered:
            nid = item.key & 0xFFFFFFFF
            kind = item.recovered.split(";")[0]
            assert kind in ("orphan", "deleted", "superseded"), item.recovered
            assert item.key not in live_keys and item.key >> 32 >= 0x80000000
            # Deleted means the node is gone from the tree: it may not be live.
            assert (nid in live_keys) == (kind == "superseded"), (hex(item.key), kind)
            assert item.path[1] == "Recovered"
            assert item.to_bytes("msg")[:8] == b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1"
        assert [i.number for i in recovered] == list(range(len(live), len(live) + len(recovered)))

    if PFFEXPORT is None:
        pytest.skip("pffexport (pff-tools) is not installed")
    every = live + recovered
    for nid, subject, sender, delivered, modified in pff_recovered(path, str(tmp_path)):
        if nid & 0x1F == TYPE_MESSAGE:
            # A message node: the same node, recovered, with the same fields.
            assert any(i.key & 0xFFFFFFFF == nid and i.subject == subject and
                       (not sender or i.sender == sender) and ms(i.delivered) == delivered and
                       ms(i.modified) == modified for i in recovered), (name, hex(nid), subject)
        else:
            # pffexport shows an old contents table (types 0x0E, 0x10) as a
            # message with one row's fields, which may be older than the
            # message's own: the message of that row is listed, live or
            # recovered, with that subject and delivery time.
            assert any(i.subject == subject and ms(i.delivered) == delivered
                       for i in every), (name, hex(nid), subject)


def test_module_equals_list_recovered(tmp_path):
    path = sample("unicode-four-nesting-levels.pst")
    code, out, _ = run_cli("list", "--recovered", "--format", "jsonl", path)
    assert code == 0
    rows = [json.loads(l) for l in out.decode().splitlines()]
    expected = [r for r in rows if "recovered" in r]
    assert expected and all("recovered" not in r for r in rows[:-len(expected)])
    with pstfilter.open(path) as store:
        got = [i.to_dict() for i in store.recovered()]
        # The default listing says nothing of recovery.
        assert all(i.recovered is None and "recovered" not in i.to_dict() for i in store)
    assert [as_jsonl(r) for r in got] == expected
    # One recovered item extracted by the tool, by number and by key, is the
    # module's file.
    first = expected[0]
    with pstfilter.open(path) as store:
        wanted = next(iter(store.recovered())).to_bytes("msg")
    for how in (["--item", str(first["item"])], ["--key", str(first["key"])]):
        out_file = str(tmp_path / "one.msg")
        code, _, err = run_cli("extract", "--recovered", *how, "-o", out_file, path)
        assert code == 0, err
        with open(out_file, "rb") as f:
            assert f.read() == wanted
        os.unlink(out_file)
    # A key wider than 32 bits names a recovered item only.
    code, _, err = run_cli("extract", "--key", str(first["key"]), "-o", str(tmp_path), path)
    assert code == 2 and "more with --recovered" in err


# The second level: the former folder as the format's tree names live ones
# (the whole listed path for msg; below the visible top for the others, an
# Inbox there not made the mailbox's INBOX).
FORMER = {"Top of Outlook data file"}
VISIBLE = {"Inbox", "Sent Items", "Deleted Items"}


@pytest.mark.parametrize("fmt,suffix,second",
                         [("msg", ".msg", FORMER), ("maildir", None, VISIBLE),
                          ("auto", ".eml", VISIBLE)])
def test_extract_all_recovered(fmt, suffix, second, tmp_path):
    path = sample("unicode-four-nesting-levels.pst")
    out = tmp_path / "out"
    code, _, err = run_cli("extract", "--all", "--recovered", "--format", fmt, "-o", str(out), path)
    assert code == 0, err
    with open(out / "manifest.jsonl") as f:
        lines = [json.loads(l) for l in f]
    recovered = [l for l in lines if "recovered" in l]
    assert len(recovered) == 7 and all(l["status"] == "ok" for l in lines)
    # Under Recovered/ at the tree's top, then the former folder as the
    # format's tree names it (a Maildir puts them all in one per folder).
    tops = {l["file"].split("/")[0] for l in recovered}
    assert tops == {"Recovered"}, tops
    assert {l["file"].split("/")[1] for l in recovered} == second
    if suffix:
        assert all(l["file"].endswith(suffix) for l in recovered)
    assert not any("Recovered" in l["file"] for l in lines if "recovered" not in l)
