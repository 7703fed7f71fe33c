#!/usr/bin/python3
"""Black-box oracle: the tree of a compound file as olefile reads it, one
line per entry, sorted by path:

  / storage <class id or ->
  <path> storage <class id or ->
  <path> stream <size> <bytes in hex, or crc32 XXXXXXXX above 64 bytes>

Paths join the entry names with '/'.  Exits 2 when the file is not a
compound file.
"""
import sys

import zlib

import olefile


def main():
    try:
        ole = olefile.OleFileIO(sys.argv[1])
    except Exception as e:  # not a compound file, or damaged
        print("unreadable:", e)
        return 2
    print("/ storage", ole.root.clsid or "-")
    lines = []
    for entry in ole.listdir(streams=True, storages=True):
        path = "/".join(entry)
        if ole.get_type(entry) == olefile.STGTY_STORAGE:
            lines.append("/%s storage %s" % (path, ole.getclsid(entry) or "-"))
        else:
            data = ole.openstream(entry).read()
            shown = data.hex() if len(data) <= 64 else "crc32 %08X" % zlib.crc32(data)
            lines.append("/%s stream %d %s" % (path, len(data), shown))
    for line in sorted(lines):
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
