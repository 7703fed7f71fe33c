#!/usr/bin/python3
"""Black-box oracle for the compressed-RTF tests: every PidTagRtfCompressed (0x1009) value of
the messages of the given stores (read with pff-tools' pypff), each written to OUTDIR as
N.bin, and what npm's @kenjiuno/decompressrtf + rtf-stream-parser make of it (through
mimecheck's rtfhelper.js): the RTF it decompressed to as N.rtf, and one JSON line per value in
OUTDIR/oracle.jsonl:
  {"n": N, "store": name, "nid": id, "mode": "html"|"text"|null, "text": STRING|null,
   "error": STRING|null}
Usage: rtf_oracle.py OUTDIR HELPER_JS STORE...   Exits 2 when pypff or node is missing.
       rtf_oracle.py --values OUTDIR STORE...     only the N.bin values (fuzz seeds), no node.
"""
import base64
import json
import os
import shutil
import subprocess
import sys

try:
    import pypff
except ImportError:
    sys.exit(2)


def rtf_values(path):
    f = pypff.file()
    try:
        f.open(path)
    except (IOError, OSError):
        return
    seen = set()
    stack = [(f.get_root_folder(), 0)]
    while stack:
        folder, depth = stack.pop()
        if folder is None or depth > 64 or folder.identifier in seen:
            continue
        seen.add(folder.identifier)
        try:
            count = folder.number_of_sub_messages
        except (IOError, OSError):
            count = 0
        for i in range(count):
            try:
                m = folder.get_sub_message(i)
                if m.number_of_record_sets < 1:
                    continue
                for e in m.get_record_set(0).entries:
                    if e.entry_type == 0x1009 and e.data:
                        yield m.identifier, e.data
            except (IOError, OSError):
                continue
        try:
            for i in range(folder.number_of_sub_folders):
                stack.append((folder.get_sub_folder(i), depth + 1))
        except (IOError, OSError):
            pass


def main(argv):
    if len(argv) >= 2 and argv[0] == '--values':
        os.makedirs(argv[1], exist_ok=True)
        n = 0
        for s in argv[2:]:
            for _, data in rtf_values(s):
                with open(os.path.join(argv[1], 'rtf-%d.bin' % n), 'wb') as b:
                    b.write(data)
                n += 1
        return 0
    if len(argv) < 3 or not shutil.which('node'):
        return 2
    out, helper, stores = argv[0], argv[1], argv[2:]
    os.makedirs(out, exist_ok=True)
    values = []
    for s in stores:
        for nid, data in rtf_values(s):
            values.append((os.path.basename(s), nid, data))
    reqs = ''.join(json.dumps({'id': n, 'compressed': base64.b64encode(d).decode()}) + '\n'
                   for n, (_, _, d) in enumerate(values))
    r = subprocess.run(['node', helper], input=reqs.encode(), stdout=subprocess.PIPE, check=False)
    answers = {}
    for line in r.stdout.decode().splitlines():
        a = json.loads(line)
        answers[a.get('id')] = a
    if r.returncode != 0 or len(answers) != len(values):
        return 2  # the helper or its npm modules missing
    with open(os.path.join(out, 'oracle.jsonl'), 'w') as fh:
        for n, (store, nid, data) in enumerate(values):
            with open(os.path.join(out, '%d.bin' % n), 'wb') as b:
                b.write(data)
            a = answers.get(n, {})
            if a.get('rtf') is not None:
                with open(os.path.join(out, '%d.rtf' % n), 'wb') as b:
                    b.write(base64.b64decode(a['rtf']))
            fh.write(json.dumps({'n': n, 'store': store, 'nid': nid,
                                 'mode': a.get('mode'), 'text': a.get('text'),
                                 'error': a.get('error')}) + '\n')
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
