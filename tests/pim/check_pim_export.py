"""Calendar and contact export judged by independent readers and a real server.

For the built fixture store and every sample with calendar or contact items:
`pstfilter extract --all`, then `pstpim` (vCard 4.0 and 3.0), and `extract
--format ics|vcf`, which must give the same bytes; every .ics is
parsed by Python's icalendar and vobject (libical's parser runs inside
pstpim), every .vcf by vobject; mimecheck compares them with the store
(calendar and contact checks pooled, >= 99%); Radicale, started here on a
free loopback port, accepts every file by PUT and gives it back.  The damaged
store's items are written without their unreadable parts, with a warning; the
hostile store's line ends never become structure in any format.
Exit 77 when a reader is missing."""
import argparse
import hashlib
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
import pim_fixture  # noqa: E402

failures = []


def fail(msg):
    failures.append(msg)
    print('FAIL', msg)


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, **kw)


def export(build, store, out, vcard='4.0'):
    msg, pim = os.path.join(out, 'msg'), os.path.join(out, 'pim' + vcard)
    if not os.path.isdir(msg):
        r = run([os.path.join(build, 'pstfilter'), 'extract', '--all', '--skip-password-check', '-o', msg, store])
        if r.returncode not in (0, 1):
            fail('%s: extract: %s' % (store, r.stderr.strip()))
    r = run([os.path.join(build, 'pstpim'), '--vcard', vcard, '--folder-files', msg, pim])
    if r.returncode not in (0, 1):
        fail('%s: pstpim ended with %d: %s' % (store, r.returncode, r.stderr.strip()[-500:]))
    items = [json.loads(l) for l in open(os.path.join(pim, 'manifest.jsonl'))]
    return pim, items


def parse_all(pim, items, label):
    import icalendar
    import vobject
    n = 0
    for it in items:
        if it['status'] != 'ok':
            continue
        text = open(os.path.join(pim, it['file']), 'rb').read()
        if it.get('libical_errors'):
            fail('%s %s: libical: %s' % (label, it['file'], it['libical_errors']))
        try:
            if it['file'].endswith('.ics'):
                icalendar.Calendar.from_ical(text)
            list(vobject.readComponents(text.decode('utf-8')))
            n += 1
        except Exception as ex:  # noqa: BLE001 - any parser error is the finding
            fail('%s %s: %s' % (label, it['file'], ex))
        for line in text.split(b'\r\n'):
            if len(line) > 75:
                fail('%s %s: a line of %d octets' % (label, it['file'], len(line)))
                break
    return n


def compare_cli(build, store, out, pim, items, label, vcard):
    """`extract --all --format ics|vcf --vcard V` writes the same bytes as pstpim over the .msg files."""
    want = {it['file']: it for it in items if it['status'] == 'ok'}
    got = 0
    for fmt in ('ics', 'vcf'):
        cli = os.path.join(out, 'cli-%s-%s' % (fmt, vcard))
        r = run([os.path.join(build, 'pstfilter'), 'extract', '--all', '--skip-password-check', '--format', fmt,
                 '--vcard', vcard, '-o', cli, store])
        if r.returncode not in (0, 6):
            fail('%s: extract --format %s ended with %d: %s' % (label, fmt, r.returncode, r.stderr[-300:]))
            continue
        for line in open(os.path.join(cli, 'manifest.jsonl')):
            it = json.loads(line)
            if it['status'] != 'ok':
                continue
            got += 1
            if it['file'] not in want:
                fail('%s: extract --format %s wrote %s, pstpim did not' % (label, fmt, it['file']))
            elif open(os.path.join(cli, it['file']), 'rb').read() != open(os.path.join(pim, it['file']), 'rb').read():
                fail('%s: extract --format %s and pstpim differ on %s' % (label, fmt, it['file']))
    if got != len(want):
        fail('%s: extract --format ics/vcf wrote %d items, pstpim %d' % (label, got, len(want)))


def check_meeting_part(build, store, out):
    """A meeting request converted to .eml carries its iCalendar as a text/calendar part."""
    import email
    import email.policy
    import icalendar
    eml = os.path.join(out, 'eml')
    run([os.path.join(build, 'pstfilter'), 'extract', '--all', '--format', 'eml', '-o', eml, store])
    path = os.path.join(eml, 'Top of Personal Folders', 'Calendar', 'Planning meeting.eml')
    if not os.path.exists(path):
        fail('built: no Planning meeting.eml')
        return
    m = email.message_from_binary_file(open(path, 'rb'), policy=email.policy.default)
    parts = [p for p in m.walk() if p.get_content_type() == 'text/calendar']
    if len(parts) != 1 or parts[0].get_param('method') != 'REQUEST':
        fail('built: the meeting request has %d text/calendar parts' % len(parts))
        return
    # convert of the item's .msg gives the same bytes, calendar part and all.
    conv = os.path.join(out, 'meeting-converted.eml')
    r = run([os.path.join(build, 'pstfilter'), 'convert', '-o', conv,
             os.path.join(out, 'msg', 'Top of Personal Folders', 'Calendar', 'Planning meeting.msg')])
    if r.returncode != 0 or open(conv, 'rb').read() != open(path, 'rb').read():
        fail('built: convert of the meeting request differs from extract --format eml: %s' % r.stderr.strip())
    cal = icalendar.Calendar.from_ical(parts[0].get_content())
    if [str(e['SUMMARY']) for e in cal.walk('VEVENT')] != ['Planning meeting'] or str(cal['METHOD']) != 'REQUEST':
        fail('built: the meeting request\'s calendar part differs')


def parse_folder_files(pim, items, label):
    """The per-folder .ics (one VCALENDAR, zones shared) and .vcf (every card) files."""
    import icalendar
    import vobject
    own = {it['file'] for it in items if it['status'] == 'ok'}
    n = 0
    for root, _, names in os.walk(pim):
        for name in names:
            rel = os.path.relpath(os.path.join(root, name), pim)
            if rel in own or not name.endswith(('.ics', '.vcf')):
                continue
            text = open(os.path.join(root, name), 'rb').read()
            try:
                if name.endswith('.ics'):
                    cal = icalendar.Calendar.from_ical(text)
                    tzids = [str(z['TZID']) for z in cal.walk('VTIMEZONE')]
                    if len(tzids) != len(set(tzids)):
                        fail('%s %s: a zone written twice' % (label, rel))
                list(vobject.readComponents(text.decode('utf-8')))
                n += 1
            except Exception as ex:  # noqa: BLE001
                fail('%s %s: %s' % (label, rel, ex))
    return n


def check_exception_message(pim, items):
    """The moved stand-up takes its body and attendees from its exception's attached message."""
    import icalendar
    f = next((it['file'] for it in items if it.get('file', '').endswith('Daily stand-up.ics')), None)
    if f is None:
        fail('built: no Daily stand-up.ics')
        return
    cal = icalendar.Calendar.from_ical(open(os.path.join(pim, f), 'rb').read())
    moved = [e for e in cal.walk('VEVENT') if 'RECURRENCE-ID' in e and str(e.get('SUMMARY')) == 'Stand-up (moved)']
    if len(moved) != 1:
        fail('built: %d moved stand-ups' % len(moved))
        return
    e = moved[0]
    attendees = e.get('ATTENDEE')
    attendees = [str(a) for a in (attendees if isinstance(attendees, list) else [attendees] if attendees else [])]
    if str(e.get('DESCRIPTION')) != 'Moved: the room is taken' or attendees != ['mailto:guest@example.com']:
        fail('built: the exception message was not applied: %r %r' % (e.get('DESCRIPTION'), attendees))


def judge(mimecheck, store, pim, items, label, pooled):
    listed = os.path.join(pim, 'judged.jsonl')
    with open(listed, 'w') as f:
        for it in items:
            if it['status'] == 'ok':
                f.write(json.dumps({'key': it['key'], 'file': it['file']}) + '\n')
    summary = os.path.join(pim, 'summary.json')
    r = run(['/usr/bin/python3', os.path.join(mimecheck, 'mimecheck.py'), '--store', store, '--manifest', listed,
             '--expect', 'listed', '--summary', summary, '--json', os.path.join(pim, 'judged-items.jsonl'), '-q'],
            cwd=pim)
    if not os.path.exists(summary):
        fail('%s: mimecheck: %s' % (label, r.stderr.strip()[-500:]))
        return
    s = json.load(open(summary))
    for name, c in s['checks'].items():
        if name.startswith(('ics_', 'vcf_')) and name != 'ics_description' or name == 'present':
            p = pooled.setdefault(name, [0, 0])
            p[0] += c['passed']
            p[1] += c['applicable']
            if c['passed'] != c['applicable']:
                print('  %s %s: %d/%d' % (label, name, c['passed'], c['applicable']))


def free_port():
    with socket.socket() as sock:
        sock.bind(('127.0.0.1', 0))
        return sock.getsockname()[1]


def radicale_round_trip(files):
    """PUT every file to a Radicale started here; each must be accepted and read back."""
    exe = shutil.which('radicale')
    if exe is None:
        print('radicale absent: server check skipped')
        return None
    tmp = tempfile.mkdtemp(prefix='radicale-')
    port = free_port()
    with open(os.path.join(tmp, 'config'), 'w') as f:
        f.write('[server]\nhosts = 127.0.0.1:%d\n[auth]\ntype = none\n[rights]\ntype = authenticated\n'
                '[storage]\nfilesystem_folder = %s\n[logging]\nlevel = warning\n' % (port, os.path.join(tmp, 'coll')))
    log = open(os.path.join(tmp, 'log'), 'w')
    proc = subprocess.Popen([exe, '--config', os.path.join(tmp, 'config')], stdout=log, stderr=log)
    base = 'http://127.0.0.1:%d/test/' % port
    ok = 0
    try:
        for _ in range(100):
            if proc.poll() is not None:
                fail('radicale did not start: ' + open(os.path.join(tmp, 'log')).read()[-300:])
                return 0
            try:
                with socket.create_connection(('127.0.0.1', port), timeout=1):
                    break
            except Exception:  # noqa: BLE001
                time.sleep(0.1)

        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))

        def request(method, url, body=None, ctype=None):
            req = urllib.request.Request(url, data=body, method=method)
            if ctype:
                req.add_header('Content-Type', ctype)
            try:
                with opener.open(req, timeout=10) as r:
                    return r.status, r.read()
            except urllib.error.HTTPError as e:
                return e.code, e.read()

        request('MKCOL', base)
        made = set()
        for store, path in files:
            body = open(path, 'rb').read()
            ics = path.endswith('.ics')
            # One calendar and one address book per store; copies of an item
            # (a meeting in Inbox and Calendar) share a UID and so a resource.
            coll = base + hashlib.sha1(store.encode()).hexdigest()[:12] + ('-cal/' if ics else '-book/')
            if coll not in made:
                made.add(coll)
                if ics:
                    request('MKCALENDAR', coll)
                else:
                    request('MKCOL', coll, b'<?xml version="1.0"?><mkcol xmlns="DAV:" '
                            b'xmlns:C="urn:ietf:params:xml:ns:carddav"><set><prop><resourcetype><collection/>'
                            b'<C:addressbook/></resourcetype></prop></set></mkcol>', 'application/xml')
            uid = re.search(rb'\r\nUID:(.*?)\r\n(?! )', body.replace(b'\r\n ', b''))
            uid = uid.group(1) if uid else path.encode()
            url = coll + hashlib.sha1(uid).hexdigest() + ('.ics' if ics else '.vcf')
            status, answer = request('PUT', url, body, 'text/calendar' if ics else 'text/vcard')
            if status not in (200, 201, 204):
                fail('radicale PUT %s: %d %s' % (path, status, answer[:200]))
                continue
            status, back = request('GET', url)
            if status != 200 or (b'BEGIN:VCALENDAR' if ics else b'BEGIN:VCARD') not in back:
                fail('radicale GET %s: %d' % (path, status))
                continue
            ok += 1
    finally:
        proc.terminate()
        proc.wait(10)
        shutil.rmtree(tmp, ignore_errors=True)
    return ok


CAL_PROPS = {'PRODID', 'VERSION', 'METHOD', 'UID', 'DTSTAMP', 'CREATED', 'LAST-MODIFIED', 'SUMMARY', 'LOCATION',
             'DESCRIPTION', 'DTSTART', 'DTEND', 'CLASS', 'PRIORITY', 'TRANSP', 'X-MICROSOFT-CDO-BUSYSTATUS',
             'SEQUENCE', 'CATEGORIES', 'ORGANIZER', 'ATTENDEE', 'ACTION', 'TRIGGER', 'DUE', 'COMPLETED', 'STATUS',
             'PERCENT-COMPLETE'}


def check_hostile(build, work):
    """Line ends in every value of a meeting, a list and a contact stay inside their value; a
    placeholder reminder and Outlook's no-date are left out; for ics, vcf, auto and eml alike."""
    import email
    import email.policy
    import icalendar
    import vobject
    path, store = os.path.join(work, 'hostile.json'), os.path.join(work, 'hostile.pst')
    json.dump(pim_fixture.hostile(), open(path, 'w'))
    r = run([os.path.join(build, 'pststore'), 'build', path, store])
    if r.returncode != 0:
        fail('pststore hostile: %s' % r.stderr)
        return
    calendars, cards = [], []
    for fmt in ('ics', 'vcf', 'auto', 'eml'):
        out = os.path.join(work, 'hostile-' + fmt)
        run([os.path.join(build, 'pstfilter'), 'extract', '--all', '--quiet', '--format', fmt, '-o', out, store])
        manifest = [json.loads(l) for l in open(os.path.join(out, 'manifest.jsonl'))]
        if fmt == 'auto' and any(it['status'] != 'ok' for it in manifest):
            fail('hostile auto: items not written: %s' % [it.get('error') for it in manifest if it['status'] != 'ok'])
        if fmt == 'ics' and not any('no alarm written' in (it.get('error') or '') for it in manifest):
            fail('hostile ics: the placeholder reminder is not named in the manifest')
        for root, _, names in os.walk(out):
            for name in names:
                data = open(os.path.join(root, name), 'rb').read()
                where = '%s %s' % (fmt, name)
                if name.endswith('.ics'):
                    calendars.append((where, data))
                elif name.endswith('.vcf'):
                    cards.append((where, data))
                elif name.endswith('.eml'):
                    m = email.message_from_bytes(data, policy=email.policy.default)
                    calendars += [(where, p.get_payload(decode=True)) for p in m.walk()
                                  if p.get_content_type() == 'text/calendar']
    if not any(w.startswith('auto Tasks.ics') and b'SUMMARY:Someday' in d for w, d in calendars):
        fail('hostile auto: the task with no dates is not in the folder file')
    for where, data in calendars:
        try:
            cal = icalendar.Calendar.from_ical(data)
            vcal = vobject.readOne(data.decode('utf-8'))
        except Exception as ex:  # noqa: BLE001 - any parser error is the finding
            fail('hostile %s: %s' % (where, ex))
            continue
        for c in cal.walk():
            if c.name in ('VCALENDAR', 'VEVENT', 'VTODO', 'VALARM'):
                extra = set(c.keys()) - CAL_PROPS
                if extra:
                    fail('hostile %s: %s has %s' % (where, c.name, sorted(extra)))
            if c.name == 'VEVENT' and len(c.get('ATTENDEE', [])) > 2:
                fail('hostile %s: %d attendees' % (where, len(c['ATTENDEE'])))
        for e in getattr(vcal, 'vevent_list', []):
            cats = [v for line in e.contents.get('categories', []) for v in line.value]
            if cats and 'a,b' not in cats:
                fail('hostile %s: the category "a,b" reads as %s' % (where, cats))
        if b'PT1525252321M' in data or b'00000000T' in data:
            fail('hostile %s: a placeholder time written' % where)
    for where, data in cards:
        try:
            read = list(vobject.readComponents(data.decode('utf-8')))
        except Exception as ex:  # noqa: BLE001
            fail('hostile %s: %s' % (where, ex))
            continue
        if len(read) != data.count(b'BEGIN:VCARD') or \
                any('email' in c.contents or c.contents.get('fn', [None])[0].value == 'Evil' for c in read):
            fail('hostile %s: a value became a card or a property' % where)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--build', required=True)
    ap.add_argument('--samples', required=True)
    ap.add_argument('--mimecheck', required=True)
    ap.add_argument('--no-oracles', action='store_true',
                    help='sanitizer builds: run every conversion, leave out mimecheck and Radicale')
    a = ap.parse_args()
    a.build, a.samples, a.mimecheck = map(os.path.abspath, (a.build, a.samples, a.mimecheck))
    try:
        import icalendar  # noqa: F401
        import vobject  # noqa: F401
    except ImportError:
        print('icalendar / vobject absent: skipped')
        return 77
    work = tempfile.mkdtemp(prefix='pimcheck-')
    stores = []
    for name, desc in (('built', pim_fixture.description()), ('damaged', pim_fixture.damaged())):
        path = os.path.join(work, name + '.json')
        json.dump(desc, open(path, 'w'))
        store = os.path.join(work, name + '.pst')
        r = run([os.path.join(a.build, 'pststore'), 'build', path, store])
        if r.returncode != 0:
            fail('pststore %s: %s' % (name, r.stderr))
            continue
        stores.append((name, store))
    # Every sample store (the damaged and non-store ones aside); those without
    # a calendar or contact item give nothing to judge.
    if os.path.isdir(a.samples):
        for s in sorted(os.listdir(a.samples)):
            if s.endswith(('.pst', '.ost')) and not s.startswith('bad-'):
                stores.append((s, os.path.join(a.samples, s)))
    have_mimecheck = os.path.exists(os.path.join(a.mimecheck, 'mimecheck.py')) and not a.no_oracles
    pooled, files, parsed = {}, [], 0
    for label, store in stores:
        out = os.path.join(work, label)
        for vcard in ('4.0', '3.0'):
            pim, items = export(a.build, store, out, vcard)
            parsed += parse_all(pim, items, label + ' ' + vcard)
            parsed += parse_folder_files(pim, items, label + ' ' + vcard)
            failed = [it for it in items if it['status'] == 'failed']
            for it in failed:
                fail('%s: item %s failed: %s' % (label, it['key'], it.get('error')))
            if label == 'built' and vcard == '4.0':
                again = pim + '-again'
                run([os.path.join(a.build, 'pstpim'), '--folder-files', os.path.join(out, 'msg'), again])
                import filecmp
                cmp = filecmp.dircmp(pim, again)
                stack = [cmp]
                while stack:
                    c = stack.pop()
                    if c.diff_files or c.left_only or c.right_only:
                        fail('built: a second run differs: %s %s %s' % (c.diff_files, c.left_only, c.right_only))
                    stack.extend(c.subdirs.values())
            if label == 'built' and vcard == '4.0':
                check_exception_message(pim, items)
                check_meeting_part(a.build, store, out)
            if label != 'damaged':
                compare_cli(a.build, store, out, pim, items, label, vcard)
            if label == 'damaged':
                warned = [it for it in items if it['status'] == 'ok' and it.get('warnings')]
                if len(warned) != 5:
                    fail('damaged: %d items with warnings, 5 expected: %s' % (len(warned), items))
                continue
            files += [(label + vcard, os.path.join(pim, it['file'])) for it in items if it['status'] == 'ok']
            if have_mimecheck and any(it['status'] == 'ok' for it in items) and \
                    (vcard == '4.0' or any(it.get('file', '').endswith('.vcf') for it in items)):
                judge(a.mimecheck, store, pim, items, label + ' ' + vcard, pooled)
    passed = sum(v[0] for k, v in pooled.items() if k != 'present')
    applicable = sum(v[1] for k, v in pooled.items() if k != 'present')
    for k in sorted(pooled):
        print('%-16s %d/%d' % (k, pooled[k][0], pooled[k][1]))
    if have_mimecheck:
        print('calendar and contact checks: %d/%d = %.2f%%' % (passed, applicable, 100.0 * passed / max(1, applicable)))
        if applicable == 0 or passed < 0.99 * applicable:
            fail('mimecheck fidelity below 99%')
        if pooled.get('present', [0, 0])[0] != pooled.get('present', [0, 0])[1]:
            fail('mimecheck matched not every exported item')
    check_hostile(a.build, work)
    served = None if a.no_oracles else radicale_round_trip(files)
    print('parsed %d files; radicale: %s of %d' % (parsed, served, len(files)))
    shutil.rmtree(work, ignore_errors=True)
    print('%d passed, %d failed' % (1 if not failures else 0, 1 if failures else 0))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
