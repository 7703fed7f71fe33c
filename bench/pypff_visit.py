#!/usr/bin/python3
"""Peer job for the listing benchmark: visit every message of a store with
pypff and read subject, sender, To, Cc, class and the three times."""
import sys

import pypff

WANTED = {0x0E04, 0x0E03, 0x001A}


def visit(folder, counts):
    for i in range(folder.number_of_sub_messages):
        m = folder.get_sub_message(i)
        _ = (m.subject, m.sender_name, m.delivery_time, m.client_submit_time, m.modification_time)
        for rs in range(m.number_of_record_sets):
            record_set = m.get_record_set(rs)
            for e in range(record_set.number_of_entries):
                entry = record_set.get_entry(e)
                if entry.entry_type in WANTED:
                    _ = entry.data
        counts[0] += 1
    for i in range(folder.number_of_sub_folders):
        visit(folder.get_sub_folder(i), counts)


def main():
    f = pypff.file()
    counts = [0]
    try:
        f.open(sys.argv[1])
        visit(f.get_root_folder(), counts)
    except (OSError, IOError) as e:
        # A store pypff cannot read: a failed run, not a time.
        print(f"pypff_visit: {e}", file=sys.stderr)
        sys.exit(1)
    print(counts[0])


if __name__ == "__main__":
    main()
