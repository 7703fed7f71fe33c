"""Errors: each exception with the tool's message, a store given as a file
object, a damaged store's warning and strict mode, and no crash of the
interpreter on a store damaged anywhere or on stored headers nested past
what is parsed."""
import email
import email.policy
import fcntl
import io
import json
import os
import pathlib
import re
import subprocess
import warnings

import pytest

import pstfilter
from conftest import PSTSTORE, as_jsonl, build_store, cli_listing, run_cli, sample


def tool_says(stderr):
    return [l[len("pstfilter: "):] for l in stderr.splitlines() if l.startswith("pstfilter: ")][-1]


def test_open_failures_raise_the_tools_message(tmp_path):
    password = sample("ansi-294-messages-password.pst")
    cases = [
        # (what, path, password, exception)
        ("wrong password", password, "wrong", pstfilter.PasswordError),
        ("not a store", sample("bad-mbox-text-named-pst.pst"), None, pstfilter.NotAStoreError),
        ("a web page", sample("bad-html-page-named-pst.pst"), None, pstfilter.NotAStoreError),
        ("damaged", sample("bad-header-and-bbt-root-crc.pst"), None, pstfilter.DamagedStoreError),
    ]
    for what, path, pw, kind in cases:
        _, _, err = run_cli("list", "--format", "jsonl", path, password=pw, tmp=str(tmp_path))
        with pytest.raises(kind) as raised:
            pstfilter.open(path, password=pw)
        assert str(raised.value) == tool_says(err), what
        assert isinstance(raised.value, pstfilter.Error)
    with pytest.raises(pstfilter.PasswordError, match="password=..."):
        pstfilter.open(password)
    with pytest.raises(FileNotFoundError):
        pstfilter.open(tmp_path / "missing.pst")
    # A folder and a FIFO are refused as the tool refuses them, never read
    # (nothing waits on the FIFO).
    fifo = tmp_path / "fifo.pst"
    os.mkfifo(fifo)
    for path in (str(tmp_path), str(fifo)):
        _, _, err = run_cli("list", path)
        with pytest.raises(pstfilter.NotAStoreError) as raised:
            pstfilter.open(path)
        assert str(raised.value) == tool_says(err)
    with pytest.raises(ValueError, match="zero byte"):
        pstfilter.open(password, password="a\0b")
    with pytest.raises(TypeError):
        pstfilter.open(42)


def test_item_failures(small_store, tmp_path):
    with pstfilter.open(small_store) as store:
        with pytest.raises(pstfilter.ItemNotFoundError) as raised:
            store.item(key=0x1234)
        assert str(raised.value) == "%s: key 0x1234: not in the listing" % small_store
        assert isinstance(raised.value, KeyError)
        # A message key the listing did not show is still asked of the
        # filter, as `extract --key` asks it: the same message.
        ghost = pstfilter.Item(store, {"item": None, "key": 0x7FFF04})
        _, _, err = run_cli("extract", "--key", "0x7FFF04", "-o", str(tmp_path / "x.msg"), small_store)
        with pytest.raises(pstfilter.ItemNotFoundError) as raised:
            ghost.to_bytes()
        assert str(raised.value) == tool_says(err)
        item = next(iter(store))
        for call in (lambda: item.to_bytes("pdf"), lambda: store.export(str(tmp_path), format="pdf")):
            with pytest.raises(pstfilter.UnsupportedFormatError, match="unknown format 'pdf'") as raised:
                call()
            assert isinstance(raised.value, ValueError)
        nowhere = str(tmp_path / "no such folder" / "x.msg")
        _, _, err = run_cli("extract", "--item", "0", "-o", nowhere, small_store)
        with pytest.raises(pstfilter.ExtractionError, match="No such file or directory"):
            item.save(nowhere)
        assert "No such file or directory" in tool_says(err)
        assert not os.path.exists(os.path.dirname(nowhere))
    with pytest.raises(pstfilter.Error, match="closed"):
        item.to_bytes()
    with pytest.raises(pstfilter.Error, match="closed"):
        list(store)


def test_file_objects_and_path_likes(small_store):
    with pstfilter.open(small_store) as store:
        expected = store.to_records()
        first = next(iter(store)).to_bytes()
    with io.open(small_store, "rb") as f:
        sources = [pathlib.Path(small_store), small_store.encode(), f,
                   io.BytesIO(pathlib.Path(small_store).read_bytes())]
        for source in sources:
            with pstfilter.open(source) as store:
                assert store.to_records() == expected, type(source)
                assert next(iter(store)).to_bytes() == first


def damaged_copies(tmp_path):
    """A synthetic store with each 4 KiB page past the first made 0xFF in
    turn: (offset, path) pairs."""
    sound = build_store(tmp_path, "sound.pst", "--folders", "3", "--messages", "400",
                        "--seed", "3")
    data = pathlib.Path(sound).read_bytes()
    damaged = tmp_path / "damaged.pst"
    for offset in range(4096, len(data), 4096):
        copy = bytearray(data)
        copy[offset:offset + 4096] = b"\xff" * 4096
        damaged.write_bytes(copy)
        yield offset, str(damaged)


def test_damaged_everywhere_raises_or_warns_never_crashes(tmp_path):
    """Every page damaged in turn: the open either raises a pstfilter.Error
    or lists; the first listing that passes a folder over warns as the tool
    does, and strict=True raises DamagedStoreError after its last item."""
    checked = False
    for offset, path in damaged_copies(tmp_path):
        try:
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                with pstfilter.open(path) as store:
                    records = store.to_records()
                    damage = store.info.damage
        except pstfilter.Error:
            continue
        if checked or not damage:
            continue
        checked = True
        code, expected, err = cli_listing(path)
        assert code == 0
        assert [as_jsonl(r) for r in records] == expected
        assert [str(w.message) for w in caught] == [tool_says(err)]
        assert issubclass(caught[0].category, pstfilter.IncompleteListingWarning)
        with pstfilter.open(path, strict=True) as store:
            seen = []
            with pytest.raises(pstfilter.DamagedStoreError) as raised:
                for item in store:
                    seen.append(item.key)
            assert str(raised.value) == tool_says(err)
            assert seen == [r["key"] for r in records]
    assert checked, "no damaged page made the listing pass a folder over"


def test_stored_groups_nested_past_the_bound_never_crash(tmp_path):
    """Transport headers whose To nests 50,000 groups: the message's To comes
    from its recipients, with a warning; the interpreter lives."""
    deep = ("From: a@example.net\r\nTo: " + "g:" * 50000 + "a@b" + ";" * 50000 +
            "\r\nSubject: deep\r\n\r\n")
    desc = {"folders": [{"name": "Inbox", "messages": [{
        "subject": "deep", "from": "A", "fromEmail": "a@example.com", "body": "x",
        "recipients": [{"name": "B", "email": "b@example.com"}],
        "props": [{"tag": "0x007D001F", "value": deep}]}]}]}
    (tmp_path / "deep.json").write_text(json.dumps(desc))
    path = str(tmp_path / "deep.pst")
    subprocess.run([PSTSTORE, "build", str(tmp_path / "deep.json"), path], check=True,
                   stdout=subprocess.DEVNULL)
    with pstfilter.open(path) as store:
        (item,) = list(store)
        with pytest.warns(UserWarning, match="stored header field To left out"):
            data = item.to_bytes("eml")
    message = email.message_from_bytes(data, policy=email.policy.default)
    assert str(message["To"]) == "B <b@example.com>"
    assert str(message["From"]) == "a@example.net"


class _Endless(io.RawIOBase):
    """A stream that never ends: `data`, then zero bytes for ever."""

    def __init__(self, data=b""):
        self.data, self.at = data, 0

    def readable(self):
        return True

    def readinto(self, b):
        part = self.data[self.at:self.at + len(b)].ljust(len(b), b"\0")
        b[:] = part
        self.at += len(b)
        return len(b)


def test_file_objects_that_never_end_are_read_only_as_far_as_the_store(small_store):
    """A device is refused as the tool refuses it; a stream is copied only as
    far as its header says the store reaches (an endless one once filled
    the memory at 3 GB/s)."""
    with io.open("/dev/zero", "rb") as zero:
        with pytest.raises(pstfilter.NotAStoreError, match="not a regular file"):
            pstfilter.open(zero)
    with pytest.raises(pstfilter.NotAStoreError, match="!BDN"):
        pstfilter.open(io.BufferedReader(_Endless()))
    with pstfilter.open(small_store) as store:
        expected = store.to_records()
    data = pathlib.Path(small_store).read_bytes()
    with pstfilter.open(io.BufferedReader(_Endless(data))) as store:
        assert store.to_records() == expected


def test_arguments_refused_as_the_tool_refuses_them(small_store, tmp_path):
    """Each wrong argument raises before any work, with the reason; export
    never returns a summary for a run that did not happen."""
    (tmp_path / "a file").write_text("")
    (tmp_path / "locked").mkdir()
    held = io.open(tmp_path / "locked" / ".pstfilter-lock", "a")
    fcntl.flock(held, fcntl.LOCK_EX)
    with pstfilter.open(small_store) as store:
        item = next(iter(store))
        cases = [
            # (what, call, exception, message)
            ("unknown writer", lambda: store.export(str(tmp_path / "w"), writer="x"),
             ValueError, "writer needs cfb or libgsf"),
            ("unknown format", lambda: store.export(str(tmp_path / "p"), format="pdf"),
             pstfilter.UnsupportedFormatError,
             re.escape("unknown format 'pdf' (export writes msg, eml, ics, vcf, auto, mbox "
                       "or maildir)")),
            ("into a file", lambda: store.export(str(tmp_path / "a file")),
             pstfilter.Error, "not a folder"),
            ("a locked folder", lambda: store.export(str(tmp_path / "locked")),
             pstfilter.Error, "another 'pstfilter extract --all' is writing into this folder"),
            ("retry without resume", lambda: store.export(str(tmp_path / "r"), retry_failed=True),
             ValueError, "goes with resume"),
            ("an ending of no format", lambda: item.save(str(tmp_path / "x.txt")),
             pstfilter.UnsupportedFormatError, r"the ending \.txt names no format"),
            ("a code page past 16 bits", lambda: pstfilter.open(small_store, codepage=99999),
             ValueError, "codepage needs a Windows code page number"),
        ]
        for what, call, kind, message in cases:
            with pytest.raises(kind, match=message):
                call()
        assert not os.path.exists(tmp_path / "x.txt")
        assert not os.path.exists(tmp_path / "w") or not os.listdir(tmp_path / "w")
        # The ending names the format; format= overrides it.
        for name, format, magic in (("a.msg", None, b"\xd0\xcf\x11\xe0"), ("a.eml", None, None),
                                    ("a.txt", "eml", None), ("noending", None, b"\xd0\xcf\x11\xe0")):
            item.save(str(tmp_path / name), format=format)
            data = (tmp_path / name).read_bytes()
            assert data.startswith(magic) if magic else b"\xd0\xcf" not in data[:2], name
        assert item.item == item.number == 0
        # An iterator made before close() raises once the store is closed.
        left = iter(store)
        next(left)
    with pytest.raises(pstfilter.Error, match="closed"):
        next(left)
    held.close()
