"""Type stubs of pstfilter: Outlook PST/OST stores from Python."""

import io
import os
from dataclasses import dataclass
from datetime import datetime
from typing import Any, Callable, Dict, Iterator, List, Optional, Union

__version__: str
FORMATS: tuple[str, ...]

class Error(Exception):
    """Every failure of a store: the message is the command line's."""

class PasswordError(Error):
    """The store's password was not given, or was wrong."""

class NotAStoreError(Error):
    """The file is not a PST/OST store."""

class DamagedStoreError(Error):
    """The store cannot be opened, or (strict=True) its listing is incomplete."""

class ItemNotFoundError(Error, KeyError):
    """No item with that key or number."""

class ExtractionError(Error):
    """The filter could not write the item's message file."""

class UnsupportedFormatError(Error, ValueError):
    """A format the module does not write (not "msg", "eml", "ics" or "vcf")."""

class IncompleteListingWarning(UserWarning):
    """A damaged store: the listing passed folders or rows over."""

def filter_library() -> str:
    """The path of the filter library the next store is opened with."""

@dataclass(frozen=True)
class Damage:
    """What a listing passed over in a damaged store."""

    folders: int = ...
    rows: int = ...
    subtrees: int = ...
    def __bool__(self) -> bool: ...

@dataclass(frozen=True)
class StoreInfo:
    """A store's kind, variant, encoding, code page, item count and damage."""

    path: str
    kind: str
    variant: str
    encoding: str
    codepage: Optional[int]
    password: bool
    size: int
    items: int
    damage: Damage

class Item:
    """One listed message, with the fields of `pstfilter list --format jsonl`."""

    def __init__(self, store: Store, record: Dict[str, Any]) -> None: ...
    @property
    def number(self) -> Optional[int]:
        """The item's number in listing order from 0."""
    @property
    def item(self) -> Optional[int]:
        """The listing's name for number."""
    @property
    def key(self) -> int:
        """The message's node id."""
    @property
    def path(self) -> List[str]:
        """The folder names, the store's name first."""
    @property
    def folder(self) -> str:
        """The folder path below the store's name, joined with "/"."""
    @property
    def name(self) -> str:
        """The listed name, ending in ".msg"."""
    @property
    def kind(self) -> str:
        """"note", "contact", "appointment", "sticky", "task" or "activity"."""
    @property
    def subject(self) -> str:
        """The subject."""
    @property
    def sender(self) -> str:
        """The sender's display name."""
    @property
    def to(self) -> str:
        """The To line's display names."""
    @property
    def cc(self) -> str:
        """The Cc line's display names."""
    @property
    def contact_name(self) -> str:
        """A contact's name."""
    @property
    def size(self) -> int:
        """The message size the store records."""
    @property
    def delivered(self) -> Optional[datetime]:
        """The delivery time (aware, UTC), or None."""
    @property
    def submitted(self) -> Optional[datetime]:
        """The submit time (aware, UTC), or None."""
    @property
    def modified(self) -> Optional[datetime]:
        """The last modification time (aware, UTC), or None."""
    @property
    def importance(self) -> int:
        """0 low, 1 normal, 2 high."""
    @property
    def sensitivity(self) -> int:
        """0 normal, 1 personal, 2 private, 3 confidential."""
    @property
    def status(self) -> int:
        """The message status flags."""
    @property
    def flags(self) -> int:
        """The message flags."""
    @property
    def display_kind(self) -> int:
        """The listing's display kind code."""
    @property
    def entry_id(self) -> str:
        """The entry identifier, 48 hexadecimal digits."""
    @property
    def recovered(self) -> Optional[str]:
        """None, or how a recovered item was found and what of it is missing."""
    def to_dict(self) -> Dict[str, Any]:
        """The listing's record."""
    def to_bytes(self, format: str = ...) -> bytes:
        """The item's file as bytes: "msg", "eml", "ics" or "vcf"."""
    def save(self, path: Union[str, os.PathLike[str]], format: Optional[str] = ...) -> None:
        """Writes the message file at path (whole, or nothing)."""

class Store:
    """An open store; iterate over it for its items."""

    @property
    def path(self) -> str:
        """The store's path."""
    @property
    def info(self) -> StoreInfo:
        """What the store is, with its item count and damage."""
    def __len__(self) -> int: ...
    def __iter__(self) -> Iterator[Item]: ...
    def items(self, folder: Union[str, List[str], None] = ..., subfolders: bool = ...,
              chunk: int = ...) -> Iterator[Item]:
        """The items, lazily in listing order, optionally of one folder."""
    def recovered(self, chunk: int = ...) -> Iterator[Item]:
        """The items recovered from the store (orphans, deleted, superseded)."""
    def item(self, key: Optional[int] = ..., number: Optional[int] = ...) -> Item:
        """The item with this key or listing number."""
    def to_records(self) -> List[Dict[str, Any]]:
        """The whole listing as a list of dicts."""
    def dataframe(self) -> Any:
        """The listing as a pandas DataFrame."""
    def export(self, directory: Union[str, os.PathLike[str]], format: str = ...,
               jobs: Optional[int] = ..., resume: bool = ...,
               progress: Optional[Callable[[int, int], Optional[bool]]] = ...,
               store_hash: bool = ..., writer: str = ...,
               retry_failed: bool = ...) -> Dict[str, Any]:
        """extract --all into directory; returns summary.json as a dict."""
    def close(self) -> None:
        """Closes the store."""
    def __enter__(self) -> Store: ...
    def __exit__(self, *exc: Any) -> None: ...

def open(source: Union[str, bytes, os.PathLike[str], io.BufferedIOBase, Any],
         password: Optional[str] = ..., codepage: Optional[int] = ..., *,
         skip_password_check: bool = ..., known_named_only: bool = ...,
         strict: bool = ...) -> Store:
    """Opens a PST/OST store: a path, a path-like or an open binary file."""
