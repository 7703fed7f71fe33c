#!/usr/bin/python3
"""Black-box oracle: what pff-tools (pypff) reads from a store, for the
table and property tests.  One line per object, every value hex-encoded:

  STORE <display name> <record key>
  NAMEMAP <entry stream> <string stream>
  FOLDER <nid> <display name>
  MSG <folder nid> <message nid> <prop>=<type>:<raw value> ...

Raw values are the property's bytes as stored (UTF-16LE for 001F, 8-bit for
001E, 8-byte FILETIME for 0040).  Exits 2 when the store cannot be read.
"""
import sys

import pypff

# subject, sender (sent-representing name), class, delivery, submit, modification
MESSAGE_PROPS = (0x0037, 0x0042, 0x001A, 0x0E06, 0x0048, 0x3008)


def hexof(data):
    return data.hex() if data else "-"


def entries(item):
    out = {}
    if item is None:
        return out
    try:
        if item.number_of_record_sets == 0:
            return out
        for e in item.get_record_set(0).entries:
            out.setdefault(e.entry_type, (e.value_type, e.data))
    except (IOError, OSError):
        pass
    return out


def main(path):
    f = pypff.file()
    try:
        f.open(path)
    except (IOError, OSError):
        return 2
    lines = []
    store = entries(f.get_message_store())
    name = store.get(0x3001, (0, None))[1]
    key = store.get(0x0FF9, (0, None))[1]
    lines.append("STORE %s %s" % (hexof(name), hexof(key)))

    try:
        nmap = entries(f.name_to_id_map)
    except (IOError, OSError):
        nmap = {}
    if 0x0003 in nmap:
        lines.append("NAMEMAP %s %s" % (hexof(nmap[0x0003][1]), hexof(nmap.get(0x0004, (0, None))[1])))

    seen = set()

    def walk(folder, depth):
        if folder is None or depth > 64 or folder.identifier in seen:
            return
        seen.add(folder.identifier)
        props = entries(folder)
        lines.append("FOLDER %d %s" % (folder.identifier, hexof(props.get(0x3001, (0, None))[1])))
        for i in range(folder.number_of_sub_messages):
            try:
                m = folder.get_sub_message(i)
            except (IOError, OSError):
                continue
            mp = entries(m)
            fields = []
            for p in MESSAGE_PROPS:
                if p in mp:
                    t, d = mp[p]
                    fields.append("%04x=%04x:%s" % (p, t, hexof(d)))
            lines.append("MSG %d %d %s" % (folder.identifier, m.identifier, " ".join(fields)))
        for i in range(folder.number_of_sub_folders):
            try:
                walk(folder.get_sub_folder(i), depth + 1)
            except (IOError, OSError):
                continue

    try:
        walk(f.get_root_folder(), 0)
    except (IOError, OSError):
        pass
    sys.stdout.write("\n".join(lines) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
