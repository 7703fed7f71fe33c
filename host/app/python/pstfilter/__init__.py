"""Outlook personal-folder stores (PST and OST) from Python.

Open a store, iterate over its messages as items, write any item as an
Outlook message file (.msg) or an Internet message (.eml), or export the
whole store as a folder tree with a manifest, exactly as the ``pstfilter``
command line does::

    import pstfilter

    with pstfilter.open("mail.pst") as store:
        print(store.info)
        for item in store:
            print(item.number, item.delivered, item.subject)
            item.save(f"out/{item.number}.msg")
        summary = store.export("out/", jobs=4)

Items come lazily, in listing order, with the fields of
``pstfilter list --format jsonl`` (times as aware UTC datetimes).  Errors
are :class:`Error` and its subclasses, each with the message the command
line prints (without its ``pstfilter:`` in front).

The store is read through the filter library's own entry points, as the
command line reads it; ``$PSTFILTER_LIBRARY`` names another filter library.
"""

from __future__ import annotations

import io
import json
import os
import warnings
from dataclasses import dataclass
from datetime import datetime
from typing import Any, Callable, Dict, Iterator, List, Optional, Union

__all__ = [
    "open", "Store", "Item", "StoreInfo", "Damage",
    "Error", "PasswordError", "NotAStoreError", "DamagedStoreError",
    "ItemNotFoundError", "ExtractionError", "UnsupportedFormatError",
    "IncompleteListingWarning", "filter_library", "__version__",
]

__version__ = "0.1.0"


class Error(Exception):
    """Every failure of a store: the message is the command line's."""


class PasswordError(Error):
    """The store's password was not given, or was wrong."""


class NotAStoreError(Error):
    """The file is not a PST/OST store (no "!BDN" header, not a regular file)."""


class DamagedStoreError(Error):
    """The store is damaged: it cannot be opened, or (``strict=True``) the
    listing had to pass folders or rows over."""


class ItemNotFoundError(Error, KeyError):
    """No item with that key or number."""

    def __str__(self) -> str:  # KeyError would quote the message
        return Error.__str__(self)


class ExtractionError(Error):
    """The filter could not write the item's message file (nothing is left)."""


class UnsupportedFormatError(Error, ValueError):
    """A format the module does not write (it writes "msg", "eml", "ics"
    and "vcf", as ``extract --format`` does)."""


class IncompleteListingWarning(UserWarning):
    """A damaged store: the listing passed folders or rows over."""


from . import _pstfilter  # noqa: E402  (the exceptions above come first)

#: What :meth:`Item.to_bytes` and :meth:`Item.save` write (the tool's format table).
FORMATS = _pstfilter.ITEM_FORMATS
#: What :meth:`Store.export` writes: FORMATS, each item in its open form
#: ("auto"), or mail folders ("mbox", "maildir").
EXPORT_FORMATS = _pstfilter.EXPORT_FORMATS
_DEFAULT_FORMAT = _pstfilter.DEFAULT_FORMAT
WRITERS = ("cfb", "libgsf")


def _one_of(names: "tuple[str, ...]") -> str:
    return ", ".join(names[:-1]) + " or " + names[-1]


def filter_library() -> str:
    """The path of the filter library the next store is opened with."""
    return _pstfilter.filter_library()


@dataclass(frozen=True)
class Damage:
    """What a listing passed over in a damaged store (all 0 for a sound one)."""

    folders: int = 0
    rows: int = 0
    subtrees: int = 0

    def __bool__(self) -> bool:
        return bool(self.folders or self.rows or self.subtrees)


@dataclass(frozen=True)
class StoreInfo:
    """What a store is: its kind, variant, block encoding, code page,
    item count and the damage its listing met."""

    path: str
    kind: str          #: "PST" or "OST"
    variant: str       #: "ANSI", "Unicode" or "Unicode 4K"
    encoding: str      #: "none", "permutative" or "cyclic"
    codepage: Optional[int]  #: ANSI stores: the code page text is read by; None for Unicode
    password: bool     #: the store asked for a password
    size: int          #: bytes of the file
    items: int         #: messages listed
    damage: Damage


_FIELDS = ("item", "key", "path", "name", "sender", "to", "cc", "subject",
           "contact_name", "size", "delivered", "submitted", "modified",
           "importance", "sensitivity", "status", "flags", "display_kind",
           "kind", "entry_id")


def _field(key: str, doc: str) -> property:
    """A read-only attribute of an item: its record's value at `key`."""
    return property(lambda self: self._record[key], doc=doc)


class Item:
    """One listed message.  Its attributes are the listing's fields; the
    message file is made only when asked for (:meth:`to_bytes`, :meth:`save`).
    """

    __slots__ = ("_store", "_record")

    def __init__(self, store: "Store", record: Dict[str, Any]):
        self._store = store
        self._record = record

    # The listing's fields (those of ``pstfilter list --format jsonl``);
    # the types are in __init__.pyi.
    number = _field("item", 'The item\'s number in listing order from 0 (the listing\'s "item").')
    item = _field("item", 'The listing\'s name for :attr:`number`.')
    key = _field("key", "The message's node id; stable across listings, used by extraction.")
    path = _field("path", "The folder names, the store's name first.")
    name = _field("name", 'The listed name, ending in ".msg".')
    kind = _field("kind", '"note", "contact", "appointment", "sticky", "task" or "activity".')
    subject = _field("subject", 'The subject ("" when none).')
    sender = _field("sender", "The sender's display name.")
    to = _field("to", "The To line's display names.")
    cc = _field("cc", "The Cc line's display names.")
    contact_name = _field("contact_name", 'A contact\'s name ("" for other kinds).')
    size = _field("size", 'The message size the store records, in bytes.')
    delivered = _field("delivered", 'The delivery time (aware, UTC), or None.')
    submitted = _field("submitted", 'The submit time (aware, UTC), or None.')
    modified = _field("modified", 'The last modification time (aware, UTC), or None.')
    importance = _field("importance", '0 low, 1 normal, 2 high.')
    sensitivity = _field("sensitivity", '0 normal, 1 personal, 2 private, 3 confidential.')
    status = _field("status", 'The message status flags (the listing\'s "status").')
    flags = _field("flags", 'The message flags (read, unsent, has attachments, ...).')
    display_kind = _field("display_kind", "The listing's display kind code.")
    entry_id = _field("entry_id", "The message's entry identifier, 48 hexadecimal digits.")

    @property
    def recovered(self) -> Optional[str]:
        """None for an item of the store's folders; for one of
        :meth:`Store.recovered`, "orphan", "deleted" or "superseded", then
        ";missing=" and the parts that could not be read when some could not
        (``list --recovered``'s "recovered")."""
        return self._record.get("recovered")

    @property
    def folder(self) -> str:
        """The folder path below the store's name, joined with "/"."""
        return "/".join(self._record["path"][1:])

    def to_dict(self) -> Dict[str, Any]:
        """The listing's record: the keys of ``list --format jsonl``."""
        record = dict(self._record)
        record["path"] = list(record["path"])
        return record

    def _label(self) -> str:
        number = self._record["item"]
        key = "key 0x%X" % self._record["key"]
        return key if number is None else "item %d (%s)" % (number, key)

    def to_bytes(self, format: str = _DEFAULT_FORMAT) -> bytes:
        """The item's file as bytes: "msg", an Outlook message file; "eml", an
        Internet message (RFC 5322 / MIME); "ics" (calendar items) or "vcf"
        (contacts): the bytes of ``pstfilter extract --item --format F``.  What an .eml could
        not carry over of the message is warned of, as the tool tells it."""
        data, note = self._store._core().item_bytes(self.key, format, self._label())
        if note:
            warnings.warn(note, UserWarning, stacklevel=2)
        return data

    def save(self, path: Union[str, os.PathLike], format: Optional[str] = None) -> None:
        """Writes the message file at `path` (made whole beside it and renamed
        into place, so a failure leaves nothing).  Unless `format` is given,
        the path's ending names it (.msg, .eml, .ics, .vcf; "msg" for a path
        with none); another ending raises UnsupportedFormatError."""
        path = os.fspath(path)
        if format is None:
            ending = os.path.splitext(path)[1].lower().lstrip(".")
            if ending and ending not in FORMATS:
                raise UnsupportedFormatError(
                    "%s: the ending .%s names no format (%s): give format=..."
                    % (path, ending, _one_of(FORMATS)))
            format = ending or _DEFAULT_FORMAT
        note = self._store._core().save_item(self.key, format, self._label(), path)
        if note:
            warnings.warn(note, UserWarning, stacklevel=2)

    def __repr__(self) -> str:
        return "<pstfilter.Item %s %r %r>" % (self._label(), self.folder, self.subject)


def _as_components(folder: Union[str, List[str]]) -> List[str]:
    if isinstance(folder, str):
        return [part for part in folder.split("/") if part]
    return list(folder)


class Store:
    """An open store.  Iterate over it for its items (lazily, in listing
    order); use it as a context manager, or call :meth:`close`.

    Threads: a store may be shared by threads.  Extractions on one store
    take turns (one at a time); each iteration reads through a session of
    its own, so iterations on several threads run at once.  One iterator
    advanced by two threads at once is refused by Python ("generator
    already executing").  For parallel extraction open the store once per
    thread, or use :meth:`export`.
    """

    def __init__(self, core: Any, strict: bool = False, keep: Any = None):
        self.__core = core
        self._strict = strict
        self._keep = keep  # a file object or descriptor the path stands for
        self._closed = False

    def _core(self) -> Any:
        if self._closed:
            raise Error("%s: the store is closed" % self.__core.path)
        return self.__core

    @property
    def path(self) -> str:
        """The store's path."""
        return self.__core.path

    def _count(self) -> Dict[str, Any]:
        count = self._core().last_count()
        if count is None:
            count = self._core().cursor().count_rest()
        return count

    @property
    def info(self) -> StoreInfo:
        """The store's kind, variant, encoding, code page, item count and
        damage (the first call lists the store when no listing has ended)."""
        facts = self._core().facts()
        count = self._count()
        codepage = None
        if facts["ansi"]:
            codepage = count["codepage"] or facts["codepage"]
        return StoreInfo(path=self.path, kind=facts["kind"], variant=facts["variant"],
                         encoding=facts["encoding"], codepage=codepage,
                         password=facts["password"], size=facts["bytes"],
                         items=count["items"],
                         damage=Damage(count["folders"], count["rows"], count["subtrees"]))

    def __len__(self) -> int:
        """The number of listed items (a listing of its own when none has ended)."""
        return self._count()["items"]

    def __iter__(self) -> Iterator[Item]:
        return self.items()

    def items(self, folder: Union[str, List[str], None] = None,
              subfolders: bool = False, chunk: int = 256) -> Iterator[Item]:
        """The items, lazily in listing order.  With `folder`, only the items
        of the folders it names: a folder name ("Inbox"), a path of names
        joined with "/" ("Top of Personal Folders/Inbox"), or a list of names
        (for a name that holds a "/").  The names are compared whole and with
        their case against the end of each item's folder path below the
        store's name (:attr:`Item.folder`, the folders of ``extract --all``'s
        tree before their names are made safe): "Inbox" takes every folder
        named Inbox, wherever it is.  With `subfolders`, the folders below
        those too.  A damaged store's listing warns (IncompleteListingWarning),
        or raises DamagedStoreError after its last item when opened with
        ``strict=True``."""
        wanted = _as_components(folder) if folder is not None else None
        cursor = self._core().cursor()
        if chunk < 1:
            raise ValueError("chunk must be at least 1")

        if wanted is not None and not wanted:
            raise ValueError("folder names no folder")

        def matches(path: List[str]) -> bool:
            # The folders below the store's name, as the folder tree of
            # ``extract --all`` and :attr:`Item.folder` name them.
            below = path[1:]
            n = len(wanted)
            for at in range(len(below) - n, -1, -1):
                if below[at:at + n] == wanted and (subfolders or at + n == len(below)):
                    return True
            return False

        def generate() -> Iterator[Item]:
            while True:
                self._core()  # raises once the store is closed
                records = cursor.next(chunk)
                for record in records:
                    if wanted is None or matches(record["path"]):
                        self._core()
                        yield Item(self, record)
                if cursor.ended:
                    break
            count = cursor.count()
            if count and count["skipped"]:
                message = "%s: %s could not be read; the listing is incomplete" % (
                    self.path, count["skipped"])
                if self._strict:
                    raise DamagedStoreError(message)
                warnings.warn(message, IncompleteListingWarning, stacklevel=3)

        return generate()

    def recovered(self, chunk: int = 256) -> Iterator[Item]:
        """The items recovered from the store, lazily (``list --recovered``
        after the store's folders): messages that no folder lists, messages
        deleted for good whose blocks survive, and earlier versions of live
        messages, each marked (:attr:`Item.recovered`) and named under
        "Recovered" (:attr:`Item.path`).  They are extracted as the others
        are.  The first one comes after the whole store was read once."""
        if chunk < 1:
            raise ValueError("chunk must be at least 1")
        cursor = self._core().cursor(recovered=True)

        def generate() -> Iterator[Item]:
            while True:
                self._core()
                for record in cursor.next(chunk):
                    self._core()
                    yield Item(self, record)
                if cursor.ended:
                    break

        return generate()

    def item(self, key: Optional[int] = None, number: Optional[int] = None) -> Item:
        """The item with this key (its node id, as listed) or listing number;
        ItemNotFoundError when the listing has none.  Reads the listing up to
        it: for many look-ups, build a dict from one iteration."""
        if (key is None) == (number is None):
            raise TypeError("give key= or number=")
        for found in self:
            if (found.key == key) if key is not None else (found.number == number):
                return found
        what = "key 0x%X" % key if key is not None else "item %d" % number
        raise ItemNotFoundError("%s: %s: not in the listing" % (self.path, what))

    def to_records(self) -> List[Dict[str, Any]]:
        """The whole listing as a list of dicts (the keys of ``list --format jsonl``)."""
        return [item._record for item in self]

    def dataframe(self) -> Any:
        """The listing as a pandas DataFrame (pandas must be installed)."""
        try:
            import pandas
        except ImportError as e:
            raise ImportError("Store.dataframe() needs pandas: install python3-pandas "
                              "or `pip install pandas`") from e
        return pandas.DataFrame.from_records(self.to_records(), columns=list(_FIELDS))

    def export(self, directory: Union[str, os.PathLike], format: str = _DEFAULT_FORMAT,
               jobs: Optional[int] = None, resume: bool = False,
               progress: Optional[Callable[[int, int], Optional[bool]]] = None,
               store_hash: bool = True, writer: str = "cfb",
               retry_failed: bool = False) -> Dict[str, Any]:
        """Writes every item as DIR/<folders>/<name>.msg (.eml, .ics or .vcf
        with format="eml", "ics" or "vcf"; each item in its open form with
        "auto"; mail folders with "mbox" or "maildir") with DIR/manifest.jsonl
        and DIR/summary.json, as ``pstfilter extract --all --format F`` does (`jobs`
        worker processes, default: the cores, at most 8; `resume` keeps the
        files the manifest says were written; an item whose worker process
        died on it in the earlier run is failed again without being tried,
        unless `retry_failed`).  `progress(done, listed)` is
        called as items finish (`listed` grows until the listing ends);
        answering False stops the run as Ctrl-C does.  Returns summary.json
        as a dict; items that failed are counted in its "failed" and named in
        the manifest (and warned of).  Ctrl-C cancels the run and raises
        KeyboardInterrupt once the manifest is written."""
        directory = os.fspath(directory)
        if jobs is not None and not 1 <= jobs <= 64:
            raise ValueError("jobs must be from 1 to 64")
        if format not in EXPORT_FORMATS:
            raise UnsupportedFormatError("unknown format %r (export writes %s)"
                                         % (format, _one_of(EXPORT_FORMATS)))
        if writer not in WRITERS:
            raise ValueError("writer needs %s, not %r" % (_one_of(WRITERS), writer))
        if retry_failed and not resume:
            raise ValueError("retry_failed goes with resume=True")
        _failed, lines = self._core().export(directory, format, jobs or 0, resume, retry_failed,
                                             store_hash, writer, progress)
        for line in lines[:-1]:
            warnings.warn(line, UserWarning, stacklevel=2)
        with io.open(os.path.join(directory, "summary.json"), encoding="utf-8") as f:
            return json.load(f)

    def close(self) -> None:
        """Closes the store (iterations already running finish on their own)."""
        if not self._closed:
            self.__core.close()
            self._closed = True
        keep, self._keep = self._keep, None
        if isinstance(keep, int):
            os.close(keep)

    def __enter__(self) -> "Store":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __repr__(self) -> str:
        return "<pstfilter.Store %r%s>" % (self.path, " closed" if self._closed else "")


def _path_of(source: Any) -> "tuple[str, Any]":
    """The path to open for `source` and what must stay open for it."""
    if isinstance(source, (str, bytes, os.PathLike)):
        path = os.fsdecode(os.fspath(source))
        # The ordinary error of a path that is not there (never opened here:
        # a FIFO is refused by the store's recognition, not read).
        os.stat(path)
        return path, None
    if not (hasattr(source, "read") and hasattr(source, "seek")):
        raise TypeError("open() takes a path, a path-like or a binary file, not %s"
                        % type(source).__name__)
    try:
        fd = source.fileno()
        mode = os.fstat(fd).st_mode
    except (AttributeError, OSError, io.UnsupportedOperation):
        fd = None
    import stat
    if fd is not None and os.path.exists("/proc/self/fd/%d" % fd):
        # A regular file is read where it is; a device (/dev/zero) or a
        # folder is refused as the tool refuses that path, never read.
        if not (stat.S_ISFIFO(mode) or stat.S_ISSOCK(mode)):
            return "/proc/self/fd/%d" % fd, source
    # A stream (BytesIO, a pipe, a socket's file): its bytes go to an
    # anonymous memory file that the store is read from, as far as the
    # store's header says the file reaches, so that an endless stream
    # cannot fill the memory.
    fd = os.memfd_create("pstfilter-store", os.MFD_CLOEXEC)
    try:
        if hasattr(source, "seekable") and source.seekable():
            source.seek(0)
        head = _read_up_to(source, _HEADER_BYTES)
        os.write(fd, head)
        left = _declared_size(head) - len(head)
        while left > 0:
            block = source.read(min(left, 1 << 20))
            if not block:
                break
            os.write(fd, block)
            left -= len(block)
    except BaseException:
        os.close(fd)
        raise
    return "/proc/self/fd/%d" % fd, fd


# The store's header: "!BDN", wVer at 10 (14, 15: ANSI; 23, 36: Unicode),
# and the root's ibFileEof, the file's size: 4 bytes at 0xA8 (ANSI) or 8
# at 0xB8 (Unicode) ([MS-PST] 2.2.2.5, 2.2.2.6).
_HEADER_BYTES = 0x200


def _read_up_to(source: Any, n: int) -> bytes:
    data = b""
    while len(data) < n:
        block = source.read(n - len(data))
        if not block:
            break
        data += block
    return data


def _declared_size(head: bytes) -> int:
    """The file size the header states; 0 for no store (its recognition
    then refuses the bytes read)."""
    if len(head) < 0xC0 or head[:4] != b"!BDN":
        return 0
    version = int.from_bytes(head[10:12], "little")
    if version in (14, 15):
        return int.from_bytes(head[0xA8:0xAC], "little")
    return int.from_bytes(head[0xB8:0xC0], "little")


def open(source: Union[str, bytes, os.PathLike, io.BufferedIOBase, Any],
         password: Optional[str] = None, codepage: Optional[int] = None, *,
         skip_password_check: bool = False, known_named_only: bool = False,
         strict: bool = False) -> Store:
    """Opens a PST/OST store: a path, a path-like or an open binary file (the
    whole file is the store).  `password` for a store that has one;
    `codepage` reads an ANSI store's text by that Windows code page (1252,
    932, 65001, ...) instead of the one the store names.  `strict` makes a
    damaged store's incomplete listing raise DamagedStoreError.
    `known_named_only` writes only the well-known named properties into
    message files, as the command line's --known-named-only does."""
    if password is not None and not isinstance(password, str):
        raise TypeError("password must be a str")
    if codepage is not None and (isinstance(codepage, bool) or not isinstance(codepage, int)
                                 or not 1 <= codepage <= 0xFFFF):
        raise ValueError("codepage needs a Windows code page number (1 to 65535), not %r"
                         % (codepage,))
    path, keep = _path_of(source)
    try:
        core, notes = _pstfilter._Store.open(path, password, codepage, skip_password_check,
                                             known_named_only)
    except BaseException:
        if isinstance(keep, int):
            os.close(keep)
        raise
    for note in notes:
        warnings.warn(note, UserWarning, stacklevel=2)
    return Store(core, strict=strict, keep=keep)
