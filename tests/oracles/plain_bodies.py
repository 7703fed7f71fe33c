#!/usr/bin/python3
"""Every message's plain body (PidTagBody as the store holds it, read with pff-tools' pypff) of
the given stores, each written to OUTDIR as N.w (UTF-16LE) or N.a (8-bit).
Usage: plain_bodies.py OUTDIR STORE...   Exits 2 when pypff is missing."""
import os
import sys

try:
    import pypff
except ImportError:
    sys.exit(2)


def messages(folder, depth=0):
    if folder is None or depth > 64:
        return
    for i in range(folder.number_of_sub_folders):
        try:
            yield from messages(folder.get_sub_folder(i), depth + 1)
        except (IOError, OSError):
            pass
    for i in range(folder.number_of_sub_messages):
        try:
            yield folder.get_sub_message(i)
        except (IOError, OSError):
            pass


def main():
    out = sys.argv[1]
    n = 0
    for path in sys.argv[2:]:
        f = pypff.file()
        try:
            f.open(path)
            root = f.get_root_folder()
        except (IOError, OSError):
            continue
        for m in messages(root):
            try:
                entries = m.get_record_set(0).entries
            except (IOError, OSError):
                continue
            for e in entries:
                try:
                    if e.entry_type != 0x1000 or e.value_type not in (0x1E, 0x1F) or not e.data:
                        continue
                    data = e.data
                except (IOError, OSError):
                    continue
                with open(os.path.join(out, f"{n}.{'w' if e.value_type == 0x1F else 'a'}"), "wb") as fh:
                    fh.write(data)
                n += 1


if __name__ == "__main__":
    main()
