"""The listing from Python is `pstfilter list --format jsonl`, field by
field, on every sample store; a store the tool refuses raises the matching
exception with the tool's message."""
import json
import warnings

import pytest

import pstfilter
from conftest import PASSWORDS, as_jsonl, cli_listing, run_cli, sample, sample_names

# The tool's advice on giving a password differs (an option there, an
# argument here); the rest of the message is the same.
CLI_ADVICE = ("give it with --password-file FILE or --password-stdin "
              "(or open it with --skip-password-check)")
PY_ADVICE = "give it with password=... (or open it with skip_password_check=True)"


def cli_message(stderr):
    lines = [l for l in stderr.splitlines() if l.startswith("pstfilter: ")]
    return lines[-1][len("pstfilter: "):].replace(CLI_ADVICE, PY_ADVICE)


@pytest.mark.parametrize("name", sample_names() or ["(no samples)"])
def test_listing_equals_the_tools(name, tmp_path):
    path = sample(name)
    password = PASSWORDS.get(name)
    code, expected, err = cli_listing(path, password, str(tmp_path))
    if code != 0:
        kind = {3: (pstfilter.NotAStoreError, pstfilter.DamagedStoreError),
                4: pstfilter.PasswordError}[code]
        with pytest.raises(kind) as raised:
            pstfilter.open(path, password=password)
        assert str(raised.value) == cli_message(err)
        return
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pstfilter.open(path, password=password) as store:
            records = [item.to_dict() for item in store]
            assert len(store) == len(expected)
            info = store.info
    assert [as_jsonl(r) for r in records] == expected
    assert all(list(r) == list(e) for r, e in zip(records, expected))
    told = [l[len("pstfilter: "):] for l in err.splitlines() if "could not be read" in l]
    assert [str(w.message) for w in caught] == told
    assert info.items == len(expected)
    code, out, _ = run_cli("info", path)
    assert ("variant:   %s (" % info.variant) in out.decode()
    assert ("encoding:  %s\n" % info.encoding) in out.decode()
    assert info.password == (name in PASSWORDS)


def test_items_and_their_attributes(small_store):
    with pstfilter.open(small_store) as store:
        items = list(store)
        assert [i.number for i in items] == list(range(len(items)))
        first = items[0]
        record = first.to_dict()
        for field in ("key", "path", "name", "kind", "subject", "sender", "to", "cc",
                      "delivered", "submitted", "modified", "size", "flags", "entry_id"):
            assert getattr(first, field) == record[field]
        assert first.number == record["item"]
        assert first.delivered.tzinfo is not None and first.delivered.utcoffset().total_seconds() == 0
        assert first.folder == "/".join(first.path[1:])
        # By folder: the last names of the path, or the path below the store.
        inbox = [i for i in items if i.path[-1] == first.path[-1]]
        assert [i.key for i in store.items(folder=first.path[-1])] == [i.key for i in inbox]
        assert [i.key for i in store.items(folder=first.folder)] == [i.key for i in inbox]
        assert list(store.items(folder="No such folder")) == []
        # The store's name is no folder below it, even with its subfolders;
        # a folder of no names is refused.
        assert list(store.items(folder=first.path[0], subfolders=True)) == []
        with pytest.raises(ValueError):
            store.items(folder="/")
        below = first.path[-2]
        assert len(list(store.items(folder=below, subfolders=True))) >= len(inbox)
        # Look-ups by key and by number.
        assert store.item(key=items[5].key).to_dict() == items[5].to_dict()
        assert store.item(number=7).key == items[7].key
        # to_records is the listing; iteration in small pieces gives the same.
        assert store.to_records() == [i.to_dict() for i in items]
        assert [i.key for i in store.items(chunk=1)] == [i.key for i in items]


def test_codepage_as_the_tool_reads_it(tmp_path):
    ansi = sample("ansi-one-message-attachment.pst")
    for page in (1252, 932, 65001):
        _, out, _ = run_cli("list", "--format", "jsonl", "--codepage", str(page), ansi)
        expected = [json.loads(line) for line in out.splitlines()]
        with pstfilter.open(ansi, codepage=page) as store:
            assert [as_jsonl(i.to_dict()) for i in store] == expected
            assert store.info.codepage == page
    unicode = sample("unicode-6-messages.pst")
    code, _, err = run_cli("list", "--format", "jsonl", "--codepage", "1252", unicode)
    with pytest.warns(UserWarning) as caught:
        pstfilter.open(unicode, codepage=1252).close()
    assert [str(w.message) for w in caught] == [cli_message(err)]


def test_dataframe_needs_pandas(small_store):
    with pstfilter.open(small_store) as store:
        try:
            import pandas  # noqa: F401
        except ImportError:
            with pytest.raises(ImportError, match="needs pandas"):
                store.dataframe()
        else:
            frame = store.dataframe()
            assert len(frame) == len(store)
            assert list(frame.columns)[:3] == ["item", "key", "path"]
