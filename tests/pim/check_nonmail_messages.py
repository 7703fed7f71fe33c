"""Items that are no mail in mail folders and in `convert`.

A built store (the calendar and contact fixture, plus a note, a journal entry,
a free/busy item and a contact whose fields are markup) is exported as mbox,
Maildir, .eml and auto, and its .msg files converted:
  - every contact, list, appointment, task, note and journal entry is a
    readable message: its fields in text and HTML, its .vcf / .ics attached
    byte for byte as --format auto writes the item;
  - no store value becomes markup, a header or a second address;
  - the free/busy item is left out ("skipped", counted), its folder not made,
    and --items all writes it;
  - convert --format auto|ics|vcf|eml of the .msg files gives the bytes
    extract gives the items;
  - over every sample store, no item that is no mail is a blank message.
Run by ctest as nonmail_messages."""
import argparse
import email
import email.policy
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pim_fixture  # noqa: E402

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print('FAIL:', what)


def run(cmd):
    return subprocess.run(cmd, capture_output=True, text=True)


LOG = '{0006200A-0000-0000-C000-000000000046}'
HOSTILE = '<script>alert(1)</script> "Eve" & Co'


def description():
    d = pim_fixture.description()
    named, s = pim_fixture.named, pim_fixture.s
    contacts = next(f for f in d['folders'] if f['name'] == 'Contacts')
    contacts['messages'].append({
        'class': 'IPM.Contact', 'subject': HOSTILE, 'displayName': HOSTILE,
        'props': [s('0x3A16001F', '<img src=x onerror=alert(2)>'),
                  s('0x3A08001F', '+1 555\r\nBcc: victim@example.com')],
        'named': [named('address', 0x8082, 'string', 'SMTP'),
                  named('address', 0x8083, 'string', 'eve@example.com>, x@example.org')]})
    d['folders'] += [
        {'name': 'Notes', 'class': 'IPF.StickyNote', 'messages': [
            {'class': 'IPM.StickyNote', 'subject': 'Buy milk', 'modified': '2024-01-05T10:00:00Z'}]},
        {'name': 'Journal', 'class': 'IPF.Journal', 'messages': [
            {'class': 'IPM.Activity', 'subject': 'Call with Bob', 'modified': '2024-01-06T10:00:00Z',
             'named': [{'guid': LOG, 'lid': '0x8700', 'type': 'string', 'value': 'Phone call'},
                       {'guid': LOG, 'lid': '0x8706', 'type': 'time', 'value': '2024-01-06T09:00:00Z'},
                       {'guid': LOG, 'lid': '0x8707', 'type': 'int32', 'value': 25}]}]},
        {'name': 'Freebusy Data', 'messages': [
            {'class': 'IPM.Microsoft.ScheduleData.FreeBusy', 'subject': 'LocalFreebusy'}]}]
    return d


# What each item's text shows: subject -> words its text/plain part holds.
EXPECTED = {
    'Dr. Jane Q. Public-Example': ['Contact: Dr. Jane Q. Public-Example', 'jane@example.com',
                                   'Mobile phone: +1 555 0104', 'Example, Inc.'],
    'Bob Friend': ['Contact: Bob Friend', 'bob@example.com', '+44 7700 900123'],
    'Team list': ['Distribution list: Team list', 'Carl <carl@example.com>'],
    'Lunch, Tokyo; office': ['Appointment:', 'Start: 2024-06-03 12:00 (Tokyo Standard Time)', 'Shinjuku; 3F'],
    'Company holiday': ['Start: 2024-05-01', 'End: 2024-05-03', 'All day: yes'],
    'Flight to New York': ['Start: 2024-08-01 10:00 (W. Europe Standard Time)'],
    'File the report': ['Task: File the report', 'Due: 2024-03-15', 'Status: in progress',
                        'Complete: 25%'],
    'Buy milk': ['Note: Buy milk'],
    'Call with Bob': ['Journal entry: Call with Bob', 'Phone call', 'Duration: 25 minutes'],
    HOSTILE: ['Contact:'],
}


def parts(msg):
    """text/plain of the item's fields, its HTML, and the attached file (name, bytes)."""
    plain = html = None
    attached = None
    for p in msg.walk():
        if p.is_multipart():
            continue
        if p.get_content_disposition() == 'attachment':
            if p.get_filename() and p.get_filename().endswith(('.vcf', '.ics')):
                attached = (p.get_filename(), p.get_payload(decode=True))
            continue
        t = p.get_content_type()
        text = p.get_content()
        if t == 'text/plain' and ': ' in text.split('\n', 1)[0]:
            plain = text
        elif t == 'text/html' and '<table>' in text:
            html = text
    return plain, html, attached


def title(row):
    """What a manifest line calls its item: a contact's subject may be its name alone."""
    return row['subject'] or row['contact_name']


def auto_files(out):
    """--format auto's file of each item by key."""
    rows = [json.loads(line) for line in open(os.path.join(out, 'manifest.jsonl'))]
    return {r['key']: open(os.path.join(out, r['file']), 'rb').read() for r in rows if r['status'] == 'ok'}


def judge_messages(label, messages, auto):
    """messages: (key, subject, bytes) of every item of a mail export."""
    seen = set()
    for key, subject, data in messages:
        if subject not in EXPECTED:
            continue
        seen.add(subject)
        msg = email.message_from_bytes(data, policy=email.policy.default)
        plain, html, attached = parts(msg)
        check(plain is not None and html is not None, '%s: %r: no text and HTML rendering' % (label, subject))
        if plain is None or html is None:
            continue
        for word in EXPECTED[subject]:
            check(word in plain, '%s: %r: %r not in its text:\n%s' % (label, subject, word, plain))
        if auto[key].startswith(b'BEGIN:'):
            check(attached is not None and attached[1] == auto[key],
                  '%s: %r: the attached file is not the item as --format auto writes it' % (label, subject))
        if subject == HOSTILE:
            low = html.lower()
            check('<script' not in low and '<img' not in low and '&lt;script&gt;' in low,
                  '%s: store text became markup: %s' % (label, html))
            check(msg['Bcc'] is None and 'victim' not in str(msg['From'] or ''),
                  '%s: a store value became a header: %s' % (label, data[:400]))
            # One author: a mailbox, or the name alone as an empty group.
            check(len(msg['From'].groups) == 1 and len(msg['From'].addresses) <= 1 if msg['From'] else True,
                  '%s: the From of the hostile contact holds %s' % (label, msg['From']))
    check(seen == set(EXPECTED), '%s: items not seen: %s' % (label, set(EXPECTED) - seen))


NON_MAIL = ('ipm.contact', 'ipm.distlist', 'ipm.appointment', 'ipm.task', 'ipm.stickynote', 'ipm.activity')
PASSWORDS = {'ansi-294-messages-password.pst': 'pass12345', 'unicode-18-messages-password-unknown.pst': 'Password1',
             'ansi-empty-password.pst': 'test', 'unicode-empty-password.pst': 'test',
             'unicode-noencoding-password.pst': 'quickquick', 'unicode-cyclic-password.pst': 'quickquick'}


def store_classes(store):
    """Each message's class by node id, as pypff reads the store (None without pypff)."""
    try:
        import pypff
    except ImportError:
        return None
    out = {}
    f = pypff.file()
    try:
        f.open(store)
        stack = [f.get_root_folder()]
    except Exception:
        return out
    while stack:
        folder = stack.pop()
        if folder is None:
            continue
        for i in range(folder.number_of_sub_messages):
            try:
                m = folder.get_sub_message(i)
                for e in m.get_record_set(0).entries:
                    if e.entry_type == 0x001A:
                        out[m.identifier] = e.data_as_string
            except Exception:
                pass
        stack.extend(folder.get_sub_folder(i) for i in range(folder.number_of_sub_folders))
    return out


def check_samples(pstfilter, samples, work):
    """Over every sample: no item that is no mail is a blank message of a mail
    folder (mbox, Maildir, auto's .eml), and no hidden item is written."""
    judged = 0
    for name in sorted(os.listdir(samples)) if os.path.isdir(samples) else []:
        if not name.endswith(('.pst', '.ost')) or name.startswith('bad-'):
            continue
        store = os.path.join(samples, name)
        classes = store_classes(store)
        if classes is None:
            print('pypff absent: the samples are not judged')
            return
        access = []
        if name in PASSWORDS:
            pw = os.path.join(work, 'password')
            open(pw, 'w').write(PASSWORDS[name] + '\n')
            access = ['--password-file', pw]
        for fmt in ('maildir', 'mbox', 'auto'):
            out = os.path.join(work, 'samples', fmt, name)
            r = run([pstfilter, 'extract', '--all', '--quiet', '--format', fmt, '-o', out, *access, store])
            if not os.path.exists(os.path.join(out, 'manifest.jsonl')):
                continue  # a store that does not open (password unknown)
            for row in (json.loads(line) for line in open(os.path.join(out, 'manifest.jsonl'))):
                cls = (classes.get(row['key']) or '').lower()
                if cls.startswith('ipm.microsoft.scheduledata'):
                    check(row['status'] == 'skipped', '%s %s: hidden item %s written' % (name, fmt, row['key']))
                if row['status'] != 'ok' or not cls.startswith(NON_MAIL) or \
                        (fmt == 'auto' and not row['file'].endswith('.eml')):
                    continue
                with open(os.path.join(out, row['file']), 'rb') as f:
                    if fmt == 'mbox':
                        f.seek(row['offset'])
                        data = f.read(row['length']).split(b'\r\n', 1)[1]
                    else:
                        data = f.read()
                plain, html, _ = parts(email.message_from_bytes(data, policy=email.policy.default))
                judged += 1
                check(plain is not None and html is not None,
                      '%s %s: item %s (%s) is a blank message' % (name, fmt, row['key'], cls))
    print('samples: %d items that are no mail judged' % judged)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--build', required=True)
    ap.add_argument('--samples', default='')
    a = ap.parse_args()
    pstfilter = os.path.join(a.build, 'pstfilter')
    work = tempfile.mkdtemp(prefix='nonmail-')
    spec = os.path.join(work, 'store.json')
    json.dump(description(), open(spec, 'w'))
    store = os.path.join(work, 'store.pst')
    r = run([os.path.join(a.build, 'pststore'), 'build', spec, store])
    if r.returncode != 0:
        print('pststore:', r.stderr)
        return 1

    def extract(fmt, out, *more):
        r = run([pstfilter, 'extract', '--all', '--quiet', '--format', fmt, '-o', out, *more, store])
        check(r.returncode == 0, '%s: exit %d: %s' % (fmt, r.returncode, r.stderr))
        rows = [json.loads(line) for line in open(os.path.join(out, 'manifest.jsonl'))]
        return rows, json.load(open(os.path.join(out, 'summary.json')))

    auto_dir = os.path.join(work, 'auto')
    rows, summary = extract('auto', auto_dir, '--folder-root', 'store')  # convert keeps the listing's paths
    auto = auto_files(auto_dir)
    check([r['subject'] for r in rows if r['status'] == 'skipped'] == ['LocalFreebusy'] and
          summary.get('skipped') == 1 and not os.path.exists(os.path.join(auto_dir, 'Freebusy Data')),
          'auto: the free/busy item is written: %s' % summary)

    # Maildir: a file per message; the hidden item left out with its folder.
    md = os.path.join(work, 'maildir')
    rows, summary = extract('maildir', md)
    skipped = [r for r in rows if r['status'] == 'skipped']
    check([r['subject'] for r in skipped] == ['LocalFreebusy'] and summary.get('skipped') == 1,
          'maildir: the free/busy item is not the one item skipped: %s %s' % (skipped, summary))
    check(not os.path.exists(os.path.join(md, 'Freebusy Data')), 'maildir: a Freebusy Data folder is made')
    ok = [r for r in rows if r['status'] == 'ok']
    judge_messages('maildir', [(r['key'], title(r), open(os.path.join(md, r['file']), 'rb').read())
                               for r in ok], auto)
    for r in ok:
        if title(r) in EXPECTED:
            check('D' not in r['file'].rsplit(':2,', 1)[1], 'maildir: %s is flagged a draft' % r['file'])

    # mbox: the entries, less their From line and quoting.
    mb = os.path.join(work, 'mbox')
    rows, summary = extract('mbox', mb)
    check(summary.get('skipped') == 1 and not any('Freebusy' in (r['file'] or '') for r in rows),
          'mbox: the free/busy item is written: %s' % summary)
    entries = []
    for r in rows:
        if r['status'] != 'ok':
            continue
        with open(os.path.join(mb, r['file']), 'rb') as f:
            f.seek(r['offset'])
            entry = f.read(r['length'])
        body = entry.split(b'\r\n', 1)[1][:-2]
        entries.append((r['key'], title(r), b'\n'.join(
            line[1:] if line.lstrip(b'>').startswith(b'From ') and line.startswith(b'>') else line
            for line in body.split(b'\n'))))
    judge_messages('mbox', entries, auto)

    # --items all writes the hidden item.
    for fmt in ('maildir', 'auto'):
        rows, summary = extract(fmt, os.path.join(work, fmt + '-all'), '--items', 'all')
        check(all(r['status'] == 'ok' for r in rows) and summary.get('skipped') == 0,
              '%s --items all: not every item written: %s' % (fmt, summary))

    # .eml: the same rendering, the same bytes as the Maildir message.
    eml = os.path.join(work, 'eml')
    rows, _ = extract('eml', eml)
    judge_messages('eml', [(r['key'], title(r), open(os.path.join(eml, r['file']), 'rb').read())
                           for r in rows if r['status'] == 'ok'], auto)

    # convert: the .msg files give what extract gives their items.
    msg = os.path.join(work, 'msg')
    extract('msg', msg)
    for fmt, reference in (('auto', auto_dir), ('eml', eml)):
        out = os.path.join(work, 'convert-' + fmt)
        r = run([pstfilter, 'convert', '--format', fmt, '-o', out, msg])
        check(r.returncode == 0, 'convert --format %s: exit %d: %s' % (fmt, r.returncode, r.stderr))
        for row in [json.loads(line) for line in open(os.path.join(reference, 'manifest.jsonl'))]:
            if row['status'] != 'ok':
                continue
            mine = os.path.join(out, row['file'])
            check(os.path.exists(mine) and open(mine, 'rb').read() ==
                  open(os.path.join(reference, row['file']), 'rb').read(),
                  'convert --format %s: %s differs from extract\'s' % (fmt, row['file']))
    for fmt, refused in (('ics', 'not a calendar item'), ('vcf', 'not a contact or distribution list')):
        out = os.path.join(work, 'convert-' + fmt)
        r = run([pstfilter, 'convert', '--format', fmt, '-o', out, msg])
        check(r.returncode == 6 and refused in r.stderr, 'convert --format %s: exit %d: %s' % (
            fmt, r.returncode, r.stderr[-300:]))
        written = sorted(os.path.relpath(os.path.join(dp, f), out) for dp, _, fs in os.walk(out) for f in fs)
        want = sorted(row['file'] for row in (json.loads(line) for line in
                                              open(os.path.join(auto_dir, 'manifest.jsonl')))
                      if row['status'] == 'ok' and row['file'].endswith('.' + fmt))
        check(written == want, 'convert --format %s wrote %s, extract %s' % (fmt, written, want))
    check_samples(pstfilter, a.samples, work)
    print('%d failed' % len(failures))
    if not failures:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
