#!/usr/bin/python3
"""Every sample store uploaded to Dovecot and fetched back by a real client.

Per store (four at a time, each with a Dovecot of its own on a free loopback port):
`pstfilter upload --to imap://` then the server read back with imaplib: each mail item
of the Maildir export (`extract --all --format maildir`) once in its folder, with the
flags of its Maildir name and its delivery time as INTERNALDATE; then `mbsync` (isync)
pulls the server into a Maildir and mimecheck --strict judges what it pulled against
the store, beside its figure for the Maildir export itself.  The pooled figure of the
upload must be no lower than the Maildir export's (nor miss more messages), and at least
99.5% where the Maildir export reaches it; both are printed.

usage: test_upload_samples.py PSTFILTER SAMPLES_DIR
Exit 77 when `pstfilter upload` is not built, Dovecot, mbsync or the samples are absent.
"""
import concurrent.futures
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from servers import imap  # noqa: E402
from servers.common import Unavailable  # noqa: E402
from servers.dovecot import Dovecot  # noqa: E402
from servers.upload import SAMPLE_PASSWORDS, Uploader, judge, maildir_export, message_id, upload_help  # noqa: E402

PSTFILTER, SAMPLES = sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else ''
MIMECHECK = os.path.join(HERE, '..', '..', 'shared', 'tools', 'mimecheck', 'mimecheck.py')
TARGET = 0.995


def sample_stores():
    """The samples a reader can open: no damaged file, no store whose password is unknown."""
    names = sorted(n for n in os.listdir(SAMPLES) if n.endswith(('.pst', '.ost')) and not n.startswith('bad-')
                   and ('unknown' not in n or n in SAMPLE_PASSWORDS))
    return [os.path.join(SAMPLES, n) for n in names]


def mimecheck(store, manifest, out):
    summary = out + '.json'
    r = subprocess.run(['/usr/bin/python3', MIMECHECK, '--store', store, '--manifest', manifest, '--expect', 'listed',
                        '--strict', '--summary', summary, '-q'], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if not os.path.exists(summary):
        return None, r.stderr[-600:]
    with open(summary) as f:
        return json.load(f), ''


def normal(data):
    """A message's bytes as mbsync keeps them: LF line ends, no X-TUID header."""
    lines = data.replace(b'\r\n', b'\n').split(b'\n')
    head_end = lines.index(b'') if b'' in lines else len(lines)
    return b'\n'.join(l for k, l in enumerate(lines) if k >= head_end or not l.startswith(b'X-TUID: '))


def pulled_manifest(items, pulled, out_dir):
    """mimecheck's manifest of the files mbsync pulled: each file's key found by its bytes
    (else its Message-ID) among the Maildir export's items; (manifest path, files, unmatched)."""
    by_bytes, by_id = {}, {}
    for key, it in items.items():
        by_bytes.setdefault(normal(it['data']), []).append(key)
        by_id.setdefault(message_id(it['data']), []).append(key)
    rows, unmatched = [], 0
    for dp, dns, fns in os.walk(pulled):
        if os.path.basename(dp) not in ('cur', 'new'):
            continue
        for fn in sorted(fns):
            with open(os.path.join(dp, fn), 'rb') as f:
                data = f.read()
            keys = by_bytes.get(normal(data)) or by_id.get(message_id(data)) or []
            if not keys:
                unmatched += 1
                continue
            rows.append({'key': keys.pop(0), 'file': os.path.relpath(os.path.join(dp, fn), out_dir), 'status': 'ok'})
    path = os.path.join(out_dir, 'pulled.jsonl')
    with open(path, 'w') as f:
        for r in rows:
            f.write(json.dumps(r) + '\n')
    return path, len(rows), unmatched


def one_store(store, tmp):
    """(lines to print, problems, mimecheck summary of the upload, of the Maildir export)."""
    name = os.path.basename(store)
    work = tempfile.mkdtemp(prefix='s', dir=tmp)
    started = time.time()
    pw = SAMPLE_PASSWORDS.get(name)
    items, rc, err = maildir_export(PSTFILTER, store, os.path.join(work, 'maildir'), pw)
    problems = [] if rc in (0, 6) else ['%s: the Maildir export: exit %d %s' % (name, rc, err[-300:])]
    up = Uploader(PSTFILTER, os.path.join(work, 'up'), 'p', SAMPLE_PASSWORDS)
    with Dovecot(os.path.join(work, 'dovecot')) as d:
        rc, out = up.run(store, 'imap://u@127.0.0.1:%d' % d.port, os.path.join(work, 'state'), ['--jobs', '2'])
        upload_secs = time.time() - started
        if rc != 0:
            problems.append('%s: upload exit %d: %s' % (name, rc, out[-500:]))
        contents = imap.mailbox_contents(d.port)
        found, counts = judge(contents, items, d.separator)
        problems += ['%s: %s' % (name, p) for p in found[:10]]
        pulled = os.path.join(work, 'pulled')
        mrc, secs, merr = imap.mbsync(d.port, pulled)
        if mrc != 0:
            problems.append('%s: mbsync exit %d: %s' % (name, mrc, merr[-300:]))
    lines = ['== %s: %d mail items, %d on the server, %d dated, upload %.1f s' % (
        name, len(items), counts['on server'], counts['dated'], upload_secs)]
    if not items:
        return lines, problems, None, None
    manifest, matched, unmatched = pulled_manifest(items, pulled, work)
    if matched != len(items) or unmatched:
        problems.append('%s: mbsync pulled %d of %d items (%d files of no item)' % (name, matched, len(items), unmatched))
    up_summary, why = mimecheck(store, manifest, os.path.join(work, 'mimecheck-upload'))
    md_summary, why2 = mimecheck(store, os.path.join(work, 'maildir', 'manifest.jsonl'),
                                 os.path.join(work, 'mimecheck-maildir'))
    for s, w, what in ((up_summary, why, 'uploaded'), (md_summary, why2, 'Maildir')):
        if s is None:
            problems.append('%s: mimecheck (%s) gave no summary: %s' % (name, what, w))
    if up_summary and md_summary:
        lines.append('   mimecheck --strict: uploaded %s/%s, Maildir %s/%s, missing %s' % (
            up_summary.get('passed'), up_summary.get('applicable'), md_summary.get('passed'),
            md_summary.get('applicable'), up_summary.get('missing')))
        if (up_summary.get('missing') or 0) > (md_summary.get('missing') or 0):
            problems.append('%s: mimecheck: %s missing, of the Maildir export %s' % (
                name, up_summary['missing'], md_summary.get('missing')))
    return lines, problems, up_summary, md_summary


def main():
    if upload_help(PSTFILTER) is None:
        print('SKIP: pstfilter upload is not built')
        return 77
    if not SAMPLES or not os.path.isdir(SAMPLES):
        print('SKIP: no samples')
        return 77
    if not imap.MBSYNC or not os.path.exists(MIMECHECK):
        print('SKIP: mbsync (isync) or mimecheck is absent')
        return 77
    tmp = tempfile.mkdtemp(prefix='pstfilter-upload-samples-')
    problems, pooled = [], {'upload': [0, 0], 'maildir': [0, 0]}
    try:
        try:
            Dovecot(os.path.join(tmp, 'probe'))
        except Unavailable as e:
            print('SKIP:', e)
            return 77
        stores = sample_stores()
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            for lines, found, up, md in pool.map(lambda s: one_store(s, tmp), stores):
                print('\n'.join(lines))
                problems += found
                for k, s in (('upload', up), ('maildir', md)):
                    if s:
                        pooled[k][0] += s.get('passed') or 0
                        pooled[k][1] += s.get('applicable') or 0
    finally:
        if os.environ.get('UPLOAD_KEEP'):
            print('kept', tmp)
        else:
            shutil.rmtree(tmp, ignore_errors=True)
    up = pooled['upload'][0] / pooled['upload'][1] if pooled['upload'][1] else 0
    md = pooled['maildir'][0] / pooled['maildir'][1] if pooled['maildir'][1] else 0
    print('mimecheck --strict pooled: uploaded and fetched by mbsync %.4f (%d/%d), Maildir export %.4f (%d/%d)' % (
        up, pooled['upload'][0], pooled['upload'][1], md, pooled['maildir'][0], pooled['maildir'][1]))
    # The upload sends the Maildir export's messages: where that export itself is below the
    # target, the upload is held to its figure.
    if md < TARGET:
        print('the Maildir export itself is below %.3f: the upload is held to its figure' % TARGET)
    elif up < TARGET:
        problems.append('pooled fidelity %.4f < %.3f' % (up, TARGET))
    if up < md - 1e-9:
        problems.append('pooled fidelity of the upload %.4f below the Maildir export\'s %.4f' % (up, md))
    for p in problems:
        print('FAIL:', p)
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
