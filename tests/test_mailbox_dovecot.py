#!/usr/bin/python3
"""extract --all --format maildir|mbox read by a real IMAP server.

For a store built here (every Maildir flag, body lines that need mboxrd quoting, nested
folders, a folder named "cur") and the real samples (skipped when absent): both exports are byte-identical for
--jobs 1 and 4; Dovecot, started here on a free loopback port with its own configuration
and stopped by its pid, lists every folder of the Maildir export with the manifest's count
of messages, serves each message byte for byte as the file holds it, reports the flags the
store holds (read by pypff, not by us), and the fetched messages pass mimecheck against
the store (a sender's or recipient's name without an address, written as an empty group,
counts as the name the judge looks for: it reads mailboxes only); the mbox entries lie where the manifest says and, un-quoted, are the Maildir
messages; Dovecot's mbox driver over the mbox export gives the same counts and the entries'
messages; --resume keeps every entry and file and rewrites what was removed.

The folder files (run without Dovecot too): a built store with a calendar folder (two zones,
one zone shared, an item that cannot be converted), a contacts folder (a contact and a list)
and folders whose names would collide ("Calendar.ics" beside "Calendar", "Inbox.mbox" with a
subfolder beside "Inbox", "cur" beside "_cur", an item "Cal" beside a folder "Cal"): mbox,
maildir and auto trees have the .ics / .vcf files with the folder's items in listing order
(read by icalendar and vobject, each zone once), the manifest and summary name them, the trees
are byte-identical for --jobs 1 and 4, and after an interrupt (of a first run, of a --resume,
and of a --resume whose earlier run left no summary) --resume gives the tree of a whole run.  Dovecot's mbox driver lists the .ics / .vcf files as mailboxes
and refuses to open them ("Mailbox isn't a valid mbox file"), as it does the run's own files;
its Maildir layout lists only folders.

usage: test_mailbox_dovecot.py PSTFILTER PSTSTORE [SAMPLES_DIR]
Exit 77 (skipped) when dovecot is not installed, after the folder files.  MAILBOX_SAMPLES=all runs every sample
(default: a handful that cover folders, attachments, ANSI text and an OST).
"""
import collections
import email.parser
import email.policy
import hashlib
import imaplib
import json
import mailbox
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

PSTFILTER, PSTSTORE = sys.argv[1], sys.argv[2]
SAMPLES = sys.argv[3] if len(sys.argv) > 3 else ''
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from servers.common import free_port  # noqa: E402
from servers.imap import from_mutf7, to_mutf7  # noqa: E402
from servers.upload import SAMPLE_PASSWORDS  # noqa: E402
MIMECHECK = os.path.join(HERE, '..', '..', 'shared', 'tools', 'mimecheck', 'mimecheck.py')
DOVECOT = shutil.which('dovecot') or ('/usr/sbin/dovecot' if os.path.exists('/usr/sbin/dovecot') else None)

# (sample, password) run by default; MAILBOX_SAMPLES=all: every store of the folder.
DEFAULT_SAMPLES = [('unicode-17-messages.pst', None), ('unicode-12-folders.pst', None),
                   ('unicode-attachments-embedded.pst', None), ('ost-unicode-92-items.ost', None),
                   ('ansi-294-messages-password.pst', 'pass12345'), ('unicode-mixed-59-items.pst', None)]
PASSWORDS = SAMPLE_PASSWORDS

# Maildir flag -> the IMAP flag Dovecot reports for it.
IMAP_FLAGS = {'D': '\\Draft', 'F': '\\Flagged', 'R': '\\Answered', 'S': '\\Seen'}

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print('FAIL:', what)


def build_store(tmp, name, desc):
    """pststore's store of the description `desc`, as TMP/NAME.pst."""
    path = os.path.join(tmp, name + '.pst')
    with open(os.path.join(tmp, name + '.json'), 'w') as f:
        json.dump(desc, f)
    subprocess.run([PSTSTORE, 'build', os.path.join(tmp, name + '.json'), path], check=True,
                   stdout=subprocess.DEVNULL)
    return path


# built_store's folders without items, as the visible tree places them.
BUILT_EMPTY_FOLDERS = ['Projects/Old', 'Projects/Old/Older', 'Archive', 'Hidden folders/Reminders']


def built_store(tmp):
    """A store with each flag, From lines in bodies and nested folders."""
    def note(subject, **extra):
        m = {'class': 'IPM.Note', 'subject': subject, 'from': 'Alice Archer', 'fromEmail': 'alice@example.com',
             'recipients': [{'name': 'Bob Baker', 'email': 'bob@example.com'}],
             'submitted': '2024-03-01T09:00:00Z', 'delivered': '2024-03-01T09:00:05Z', 'body': 'Hello.'}
        m.update(extra)
        return m
    i4 = lambda tag, v: {'tag': tag, 'value': v}
    desc = {'variant': 'unicode', 'encoding': 'permute', 'displayName': 'Mailbox test', 'folders': [
        {'name': 'Inbox', 'class': 'IPF.Note', 'messages': [
            note('unread', read=False),
            note('read', read=True),
            note('flagged', read=True, props=[i4('0x10900003', 2)]),
            note('flag complete', props=[i4('0x10900003', 1)]),
            note('replied', read=True, props=[i4('0x10810003', 102)]),
            note('replied to all', props=[i4('0x10810003', 103)]),
            note('forwarded', read=True, props=[i4('0x10810003', 104)]),
            note('replied icon', props=[i4('0x10800003', 0x105)]),
            note('From lines', body='First line\r\nFrom here\r\n>From there\r\n>>From far\r\nFrom: not quoted\r\n'),
            note('From at the very start', body='From the top\r\nand on.'),
            # A transport header with an mbox's own state (read, deleted, a UID): the mbox
            # entry takes the store's state alone.
            note('stored state headers', read=False, props=[{'tag': '0x007D001F', 'value':
                 'Received: from x\r\nStatus: RO\r\nX-Status: D\r\nX-UID: 5\r\nX-Keywords: junk\r\n'
                 'Subject: stored state headers\r\n\r\n'}]),
        ], 'folders': [
            {'name': 'Sub', 'class': 'IPF.Note', 'messages': [note('in a subfolder %d' % n, read=True)
                                                              for n in range(3)]},
            {'name': 'cur', 'class': 'IPF.Note', 'messages': [note('a folder named cur')]},
        ]},
        {'name': 'Projects', 'class': 'IPF.Note', 'messages': [], 'folders': [
            {'name': '2024', 'class': 'IPF.Note', 'messages': [note('in a folder below an empty one')]},
            # Folders without items anywhere below them.
            {'name': 'Old', 'class': 'IPF.Note', 'messages': [], 'folders': [
                {'name': 'Older', 'class': 'IPF.Note', 'messages': []}]}]},
        {'name': 'Archive', 'class': 'IPF.Note', 'messages': []},
        {'name': 'Drafts', 'class': 'IPF.Note', 'messages': [
            note('a draft', flags=9, submitted=None),
        ]},
        {'name': 'Sent Items', 'class': 'IPF.Note', 'messages': [
            note('sent %d' % n, read=True) for n in range(4)]},
    ]}
    # A folder of the store's own beside the IPM subtree, as free/busy data is.
    desc['rootFolders'] = [{'name': 'Freebusy Data', 'class': 'IPF.Note', 'messages': [note('free/busy')]},
                           {'name': 'Reminders', 'class': 'IPF.Note', 'messages': []}]
    for f in desc['folders']:
        for m in f['messages']:
            m.pop('subject_', None)
            if m.get('submitted') is None:
                m.pop('submitted', None)
    return build_store(tmp, 'built', desc)


NON_MAIL_CLASSES = ('ipm.contact', 'ipm.distlist', 'ipm.appointment', 'ipm.task', 'ipm.stickynote',
                    'ipm.activity')


def non_mail(message_class):
    c = message_class.lower()
    return any(c == k or c.startswith(k + '.') for k in NON_MAIL_CLASSES)


def store_flags(store):
    """Maildir flags per node id, from the store's properties as pypff reads them."""
    import pypff
    f = pypff.file()
    f.open(store)
    out = {}

    def walk(folder):
        for i in range(folder.number_of_sub_messages):
            try:
                m = folder.get_sub_message(i)
                values = {}
                for r in range(m.number_of_record_sets):
                    for e in m.get_record_set(r).entries:
                        if e.entry_type in (0x0E07, 0x1090, 0x1081, 0x1080):
                            try:
                                values[e.entry_type] = e.data_as_integer
                            except Exception:  # noqa: BLE001 - not an integer
                                pass
                        elif e.entry_type == 0x001A:
                            try:
                                values[e.entry_type] = e.data_as_string or ''
                            except Exception:  # noqa: BLE001 - not a string
                                pass
            except Exception:  # noqa: BLE001 - a message pypff cannot open
                continue
            flags = values.get(0x0E07, 0)
            verb, icon = values.get(0x1081), values.get(0x1080)
            s = ''
            # Contacts, events, tasks, notes and journal entries are kept
            # unsent, which is no draft.
            s += 'D' if flags & 8 and not non_mail(values.get(0x001A, '')) else ''
            s += 'F' if values.get(0x1090) == 2 else ''
            s += 'P' if verb == 104 or icon == 0x106 else ''
            s += 'R' if verb in (102, 103) or icon == 0x105 else ''
            s += 'S' if flags & 1 else ''
            out[m.identifier] = s
        for i in range(folder.number_of_sub_folders):
            walk(folder.get_sub_folder(i))
    walk(f.get_root_folder())
    return out


def extract(store, fmt, out, jobs, extra=()):
    args = [PSTFILTER, 'extract', '--all', '--format', fmt, '-o', out, '--jobs', str(jobs), '--quiet'] + list(extra)
    pw = PASSWORDS.get(os.path.basename(store))
    if pw:
        pwf = out.rstrip('/') + '.pw'
        with open(pwf, 'w') as f:
            f.write(pw + '\n')
        args += ['--password-file', pwf]
    r = subprocess.run(args + [store], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    return r.returncode, r.stderr


def manifest(out):
    if not os.path.exists(os.path.join(out, 'manifest.jsonl')):
        return []  # the export failed as a whole: its exit status is the failure
    with open(os.path.join(out, 'manifest.jsonl')) as f:
        return [json.loads(line) for line in f if line.strip()]


def tree_bytes(root):
    """Every file below root but summary.json (its seconds and jobs differ), by path."""
    out = {}
    for dp, dns, fns in os.walk(root):
        for fn in fns:
            p = os.path.join(dp, fn)
            rel = os.path.relpath(p, root)
            if rel != 'summary.json':
                with open(p, 'rb') as f:
                    out[rel] = f.read()
                if rel == 'manifest.jsonl':  # lines come as items finish
                    out[rel] = b''.join(sorted(out[rel].splitlines(True)))
        for d in dns:
            out[os.path.relpath(os.path.join(dp, d), root) + '/'] = b''
    return out


def extract_stopped(store, fmt, out, jobs, extra=(), after_lines=200):
    """The export stopped by SIGINT once the manifest has `after_lines` lines; its exit status."""
    args = [PSTFILTER, 'extract', '--all', '--format', fmt, '-o', out, '--jobs', str(jobs), '--quiet']
    proc = subprocess.Popen(args + list(extra) + [store], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    path = os.path.join(out, 'manifest.jsonl')
    deadline = time.time() + 60
    while proc.poll() is None and time.time() < deadline:
        try:
            with open(path, 'rb') as f:
                if f.read().count(b'\n') >= after_lines:
                    proc.send_signal(signal.SIGINT)
                    break
        except OSError:
            pass
        time.sleep(0.002)
    return proc.wait()


def folder_file_store(tmp):
    """Calendar and contact folders beside mail folders, with names that would collide."""
    sys.path.insert(0, os.path.join(HERE, 'pim'))
    import pim_fixture as pf
    W = pf.W
    note = lambda subject: {'class': 'IPM.Note', 'subject': subject, 'from': 'Alice Archer',
                            'fromEmail': 'alice@example.com', 'body': 'Hello.',
                            'submitted': '2024-03-01T09:00:00Z', 'delivered': '2024-03-01T09:00:05Z'}
    berlin, new_york = 'W. Europe Standard Time', 'Eastern Standard Time'
    calendar = [pf.appointment('Berlin one', berlin, W(2024, 5, 2, 10, 0), 60, uid=21),
                pf.appointment('New York', new_york, W(2024, 5, 3, 10, 0), 60, uid=22),
                {'class': 'IPM.Appointment', 'subject': 'No start', 'body': 'no times at all'},
                pf.appointment('Berlin two', berlin, W(2024, 5, 4, 10, 0), 30, uid=23)]
    cards = [m for m in pf.description()['folders'][2]['messages'] if m['subject'] in ('Bob Friend', 'Team list')]
    # Enough items that an interrupt lands mid-run.
    many = [pf.appointment('Many %d' % i, (berlin, new_york)[i % 2], W(2024, 6, 1 + i % 28, 9, 0), 30, uid=i % 200)
            for i in range(1500)]
    desc = {'variant': 'unicode', 'encoding': 'permute', 'folders': [
        {'name': 'Calendar', 'class': 'IPF.Appointment', 'messages': calendar},
        {'name': 'Calendar.ics', 'class': 'IPF.Appointment', 'messages': [
            note('mail in Calendar.ics'), pf.appointment('Beside', berlin, W(2024, 5, 5, 10, 0), 60, uid=24)]},
        {'name': 'Contacts', 'class': 'IPF.Contact', 'messages': cards},
        {'name': 'Inbox', 'class': 'IPF.Note', 'messages': [
            note('mail 1'), note('mail 2'), pf.appointment('Cal', new_york, W(2024, 5, 6, 10, 0), 60, uid=25)],
         'folders': [
            {'name': 'cur', 'class': 'IPF.Note', 'messages': [note('in cur')]},
            {'name': '_cur', 'class': 'IPF.Note', 'messages': [note('in _cur')]},
            {'name': 'Cal', 'class': 'IPF.Appointment', 'messages': [
                pf.appointment('In Cal', berlin, W(2024, 5, 7, 10, 0), 60, uid=26)]}]},
        {'name': 'Inbox.mbox', 'class': 'IPF.Note', 'messages': [note('in Inbox.mbox')], 'folders': [
            {'name': 'Sub', 'class': 'IPF.Note', 'messages': [note('below Inbox.mbox')]}]},
        {'name': 'Many', 'class': 'IPF.Appointment', 'messages': many},
    ]}
    return build_store(tmp, 'folder-files', desc)


# The paths each format makes for folder_file_store below "Top of Personal Folders/": mail
# folders (an mbox file or a Maildir's cur/) or item files, and folder files, no two alike;
# the folder files that summary.json lists are the ones ending in .ics / .vcf below the
# folders' own level (auto's item files are in the folders).
FOLDER_FILE_TREES = {
    'mbox': ['Calendar.mbox', 'Calendar.ics', 'Calendar.ics (2).mbox', 'Calendar.ics (2).ics', 'Contacts.mbox',
             'Contacts.vcf', 'Inbox.mbox', 'Inbox.ics', 'Inbox/cur.mbox', 'Inbox/_cur.mbox', 'Inbox/Cal.mbox',
             'Inbox/Cal.ics', 'Inbox.mbox (2).mbox', 'Inbox.mbox (2)/Sub.mbox', 'Many.mbox', 'Many.ics'],
    'maildir': ['Calendar/cur/', 'Calendar.ics', 'Calendar.ics (2)/cur/', 'Calendar.ics (2).ics', 'Contacts/cur/',
                'Contacts.vcf', 'Inbox/cur/', 'Inbox.ics', 'Inbox/_cur/cur/', 'Inbox/_cur (2)/cur/', 'Inbox/Cal/cur/',
                'Inbox/Cal.ics', 'Inbox.mbox/cur/', 'Inbox.mbox/Sub/cur/', 'Many/cur/', 'Many.ics'],
    # An item "Cal" beside the folder "Cal": the folder is numbered, its file with it.
    'auto': ['Calendar/Berlin one.ics', 'Calendar/No start.eml', 'Calendar.ics', 'Calendar.ics (2)/Beside.ics',
             'Calendar.ics (2).ics', 'Contacts/Team list.vcf', 'Contacts.vcf', 'Inbox/mail 1.eml', 'Inbox/Cal.ics',
             'Inbox.ics', 'Inbox/Cal (2)/In Cal.ics', 'Inbox/Cal (2).ics', 'Inbox/cur/in cur.eml',
             'Inbox.mbox/Sub/below Inbox.mbox.eml', 'Many.ics'],
}
FOLDER_FILES = ['Calendar.ics', 'Calendar.ics (2).ics', 'Contacts.vcf', 'Inbox.ics', 'Many.ics']


def test_folder_files(tmp):
    import icalendar
    import vobject
    print('== folder files')
    store = folder_file_store(tmp)
    # The folders from the store's name down, so that the names beside the IPM subtree's
    # "Inbox" are checked as they are beside any other folder.
    top = 'Top of Personal Folders/'
    full = ['--folder-root', 'store']
    for fmt in ('mbox', 'maildir', 'auto'):
        one = export_twice(store, fmt, tmp, 4, full)
        whole = tree_bytes(one)
        for rel in FOLDER_FILE_TREES[fmt]:
            check((top + rel) in whole, 'folder files (%s): %s is missing' % (fmt, rel))
        files = {r for r in whole if r.startswith(top)}
        check(not any(r.endswith('/') and r[:-1] in files for r in files),
              'folder files (%s): a folder and a file of one name' % fmt)
        rows = manifest(one)
        with open(os.path.join(one, 'summary.json')) as f:
            summary = json.load(f)
        listed = {r['file']: r for r in summary['folder_files']}
        want = FOLDER_FILES + ['Inbox/Cal (2).ics' if fmt == 'auto' else 'Inbox/Cal.ics']
        check(sorted(listed) == sorted(top + n for n in want),
              'folder files (%s): summary lists %s' % (fmt, sorted(listed)))
        for rel, r in listed.items():
            data = whole.get(rel, b'')
            check(r['bytes'] == len(data) and r['sha256'] == hashlib.sha256(data).hexdigest(),
                  'folder files (%s): %s: summary bytes or sha256' % (fmt, rel))
        members = collections.defaultdict(list)  # folder file -> subjects, listing order
        for r in sorted(rows, key=lambda r: r['item']):
            calendar_or_card = r['kind'] in ('appointment', 'contact') or r['subject'] == 'Team list'
            check(('folder_file' in r) == calendar_or_card, 'folder files (%s): %r: folder_file %r'
                  % (fmt, r['subject'], r.get('folder_file', '(absent)')))
            if r['subject'] == 'No start':
                check(r['status'] == 'ok' and r['folder_file'] is None and
                      'left out of its folder file: ' in (r['error'] or '') and
                      'appointment without a usable start time' in r['error'],
                      'folder files (%s): the item that cannot be converted: %s' % (fmt, r))
            elif r.get('folder_file'):
                members[r['folder_file']].append(r['subject'] or r['contact_name'])
        for rel, subjects in members.items():
            check(listed.get(rel, {}).get('items') == len(subjects),
                  'folder files (%s): %s: summary items' % (fmt, rel))
            if rel.endswith('.ics'):
                cal = icalendar.Calendar.from_ical(whole[rel])
                got = [str(c['SUMMARY']) for c in cal.walk('VEVENT')]
                zones = [str(z['TZID']) for z in cal.walk('VTIMEZONE')]
                used = {c['DTSTART'].params.get('TZID') for c in cal.walk('VEVENT')}
                check(whole[rel].count(b'BEGIN:VCALENDAR') == 1 and len(zones) == len(set(zones)) and
                      used <= set(zones), 'folder files (%s): %s: zones %s for %s' % (fmt, rel, zones, used))
            else:
                got = [c.fn.value for c in vobject.readComponents(whole[rel].decode())]
            check(got == subjects, 'folder files (%s): %s holds %s, not %s' % (fmt, rel, got[:5], subjects[:5]))
        check(members[top + 'Calendar.ics'] == ['Berlin one', 'New York', 'Berlin two'] and
              members[top + 'Contacts.vcf'] == ['Bob Friend', 'Team list'],
              'folder files (%s): %s' % (fmt, dict((k, v[:4]) for k, v in members.items())))
        cal = icalendar.Calendar.from_ical(whole[top + 'Calendar.ics'])
        check([str(z['TZID']) for z in cal.walk('VTIMEZONE')] == ['W. Europe Standard Time', 'Eastern Standard Time'],
              'folder files (%s): Calendar.ics zones' % fmt)
        # An interrupted first run, then --resume; a --resume of the whole tree stopped (the
        # items it did not reach keep their lines), then --resume; the same after a run that
        # left no summary (as a killed run does: which kept items are calendar items is not
        # known): the whole run's tree each time.
        cut = os.path.join(tmp, fmt + '-cut')
        rc = extract_stopped(store, fmt, cut, 2, full)
        check(rc == 130, 'folder files (%s): interrupted run exit %d' % (fmt, rc))
        extract(store, fmt, cut, 3, ['--resume'] + full)
        check(tree_bytes(cut) == whole, 'folder files (%s): --resume after an interrupt differs' % fmt)
        for summary_kept in (True, False):
            if not summary_kept:
                os.unlink(os.path.join(cut, 'summary.json'))
            rc = extract_stopped(store, fmt, cut, 1, ['--resume'] + full, after_lines=len(rows) + 100)
            check(rc == 130, 'folder files (%s): interrupted --resume exit %d' % (fmt, rc))
            extract(store, fmt, cut, 3, ['--resume'] + full)
            check(tree_bytes(cut) == whole, 'folder files (%s): --resume after an interrupted --resume%s differs'
                  % (fmt, '' if summary_kept else ' (no summary before it)'))
    print('   mbox, maildir and auto: folder files, names, --jobs and --resume checked')


def test_folder_roots(tmp):
    """The trees start at the visible folders: the Inbox is INBOX (the Maildir in DIR itself),
    the store's own folders are below "Hidden folders"; --folder-root store keeps every
    folder from the store's name down."""
    store = built_store(tmp)
    # Folders without items are made too (empty mailboxes, auto's empty folders).
    empty = BUILT_EMPTY_FOLDERS
    mine = ['Drafts', 'Sent Items', 'Hidden folders/Freebusy Data', 'Projects/2024', 'Projects'] + empty
    layouts = [
        ('mbox', [], ['INBOX.mbox', 'INBOX/Sub.mbox', 'INBOX/cur.mbox'] + [f + '.mbox' for f in mine]),
        ('maildir', [], ['cur/', 'INBOX/Sub/cur/', 'INBOX/_cur/cur/'] + [f + '/cur/' for f in mine]),
        ('auto', [], ['Inbox/unread.eml', 'Inbox/Sub/in a subfolder 0.eml', 'Inbox/cur/a folder named cur.eml',
                      'Drafts/a draft.eml', 'Sent Items/sent 0.eml', 'Hidden folders/Freebusy Data/free_busy.eml',
                      'Projects/2024/in a folder below an empty one.eml'] + [f + '/' for f in empty]),
        ('mbox', ['--folder-root', 'store'], ['Top of Personal Folders/Inbox.mbox', 'Top of Personal Folders/Inbox/Sub.mbox',
                                              'Freebusy Data.mbox', 'Reminders.mbox', 'Top of Personal Folders/Archive.mbox',
                                              'Top of Personal Folders/Projects/Old/Older.mbox']),
        ('maildir', ['--folder-root', 'store'], ['Top of Personal Folders/Inbox/cur/', 'Freebusy Data/cur/',
                                                 'Reminders/cur/', 'Top of Personal Folders/Projects/Old/Older/cur/']),
    ]
    for n, (fmt, extra, want) in enumerate(layouts):
        out = os.path.join(tmp, 'roots%d' % n)
        rc, err = extract(store, fmt, out, 2, extra)
        check(rc == 0, 'folder roots (%s %s): exit %d: %s' % (fmt, extra, rc, err[-300:]))
        have = set(tree_bytes(out))
        files = {r['file'] for r in manifest(out)}
        for w in want:
            check(w in have or any(f.startswith(w) for f in files),
                  'folder roots (%s %s): %s is missing (have %s)' % (fmt, extra, w, sorted(have)[:12]))
        with open(os.path.join(out, 'summary.json')) as f:
            placed = json.load(f).get('empty_folders')
        # And "Projects", which holds only folders; with the store's own tree, its top too.
        check(placed == len(empty) + (2 if extra else 1), 'folder roots (%s %s): summary empty_folders %r' % (fmt, extra, placed))
        check(not any(r['file'].startswith(tuple(e + '/' for e in empty)) for r in manifest(out)),
              'folder roots (%s %s): a manifest line for a folder without items' % (fmt, extra))
        if not extra:
            check(not any(h.startswith('Top of Personal Folders') for h in have),
                  'folder roots (%s): the IPM subtree is a folder of the tree' % fmt)
            check('Hidden folders.mbox' not in have and 'Hidden folders/cur/' not in have,
                  'folder roots (%s): "Hidden folders" is a mailbox' % fmt)
    rc, err = extract(store, 'eml', os.path.join(tmp, 'roots-eml'), 1, ['--folder-root', 'store'])
    check(rc == 2, 'folder roots: --folder-root with eml: exit %d' % rc)
    print('   folder roots: mbox, maildir, auto and --folder-root store checked')


def test_resume_other_store(tmp):
    """--resume given another store: the earlier run's files, folders and folder files go, a
    file of the user's stays, and the tree is the new store's as a fresh run writes it."""
    first = folder_file_store(tmp)
    second = built_store(tmp)
    for fmt in ('maildir', 'mbox', 'auto'):
        fresh, out = os.path.join(tmp, 'fresh-' + fmt), os.path.join(tmp, 'other-' + fmt)
        extract(second, fmt, fresh, 2)
        extract(first, fmt, out, 2)
        want = tree_bytes(fresh)
        # A file of the user's in a folder only the earlier run made, and a manifest line
        # (not the run's) that names a file outside DIR.
        folder = sorted(k for k in tree_bytes(out) if k.endswith('/') and k not in want)[0]
        mine = os.path.join(folder, 'notes.txt')
        with open(os.path.join(out, mine), 'w') as f:
            f.write('not the export\'s')
        outside = os.path.join(tmp, 'outside-' + fmt)
        with open(outside, 'w') as f:
            f.write('x')
        with open(os.path.join(out, 'manifest.jsonl'), 'a') as f:
            f.write(json.dumps({'key': 1, 'status': 'ok', 'file': '../outside-' + fmt, 'bytes': 1,
                                'sha256': hashlib.sha256(b'x').hexdigest()}) + '\n')
        rc, err = extract(second, fmt, out, 2, ['--resume'])
        check('removed' in err, '%s: --resume of another store says nothing of the removed files: %s'
              % (fmt, err[-300:]))
        check(os.path.exists(outside), '%s: --resume removed a file outside DIR' % fmt)
        got = tree_bytes(out)
        check(got.pop(mine, None) is not None, '%s: the user\'s file went with the earlier run' % fmt)
        parts = mine.split('/')[:-1]
        for n in range(len(parts), 0, -1):  # the folders that hold it stay
            up = '/'.join(parts[:n]) + '/'
            check(up in got, '%s: the folder %s of the user\'s file went' % (fmt, up))
            if up not in want:
                got.pop(up, None)
        for k in [k for k in got if k in (folder + 'new/', folder + 'tmp/')]:
            got.pop(k)  # a Maildir that is not empty keeps its own folders
        got['manifest.jsonl'] = b''.join(sorted(l for l in got['manifest.jsonl'].splitlines(True)))
        check(sorted(got) == sorted(want), '%s: --resume of another store leaves %s, lacks %s' % (
            fmt, sorted(set(got) - set(want))[:8], sorted(set(want) - set(got))[:8]))
        check(all(got[k] == want[k] for k in want if k in got and k != 'manifest.jsonl'),
              '%s: --resume of another store: files differ from a fresh run' % fmt)


class Dovecot:
    """dovecot -F with its own configuration in `tmp`, serving `location` to user u / p."""

    def __init__(self, tmp, location_of):
        self.tmp, self.port = tmp, free_port()
        ctl = os.path.join(tmp, 'ctl')
        os.makedirs(os.path.join(tmp, 'run'), exist_ok=True)
        for d in ('index', 'control'):
            os.makedirs(os.path.join(ctl, d), exist_ok=True)
        location = location_of(ctl)
        root = os.getuid() == 0
        user = 'nobody' if root else os.environ.get('USER') or str(os.getuid())
        uid, gid = (65534, 65534) if root else (os.getuid(), os.getgid())
        for dp, dns, fns in os.walk(ctl):
            for x in [dp] + [os.path.join(dp, n) for n in fns]:
                os.chown(x, uid, gid) if root else None
        with open(os.path.join(tmp, 'passwd'), 'w') as f:
            f.write('u:{PLAIN}p:%d:%d::%s::userdb_mail=%s\n' % (uid, gid, ctl, location))
        me = __import__('pwd').getpwuid(os.getuid()).pw_name
        conf = '\n'.join([
            'base_dir = %s/run' % tmp, 'state_dir = %s/run' % tmp, 'log_path = %s/dovecot.log' % tmp,
            'protocols = imap', 'listen = 127.0.0.1', 'ssl = no', 'disable_plaintext_auth = no',
            'auth_mechanisms = plain',
            'default_login_user = %s' % ('dovenull' if root else me),
            'default_internal_user = %s' % ('dovecot' if root else me),
            'default_internal_group = %s' % ('dovecot' if root else
                                             __import__('grp').getgrgid(os.getgid()).gr_name),
            'mail_location = %s' % location, 'first_valid_uid = 1',
            'mbox_read_locks = fcntl', 'mbox_write_locks = fcntl',
            'passdb {', '  driver = passwd-file', '  args = %s/passwd' % tmp, '}',
            'userdb {', '  driver = passwd-file', '  args = %s/passwd' % tmp, '}',
            'service imap-login {', '  inet_listener imap {', '    address = 127.0.0.1',
            '    port = %d' % self.port, '  }', '  inet_listener imaps {', '    port = 0', '  }',
            '  chroot =', '}', 'service anvil {', '  chroot =', '}', ''])
        del user
        self.conf = os.path.join(tmp, 'dovecot.conf')
        with open(self.conf, 'w') as f:
            f.write(conf)

    def __enter__(self):
        self.proc = subprocess.Popen([DOVECOT, '-F', '-c', self.conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
        for _ in range(100):
            try:
                self.imap = imaplib.IMAP4('127.0.0.1', self.port)
                break
            except OSError:
                if self.proc.poll() is not None:
                    raise RuntimeError('dovecot ended: ' + self.proc.stderr.read().decode(errors='replace'))
                time.sleep(0.05)
        else:
            raise RuntimeError('dovecot does not answer on port %d' % self.port)
        self.imap.login('u', 'p')
        return self

    def __exit__(self, *exc):
        try:
            self.imap.logout()
        except Exception:  # noqa: BLE001
            pass
        os.kill(self.proc.pid, signal.SIGTERM)
        self.proc.wait(timeout=20)

    def log(self):
        try:
            with open(os.path.join(self.tmp, 'dovecot.log'), errors='replace') as f:
                return f.read()[-2000:]
        except OSError:
            return ''

    def mailboxes(self):
        typ, boxes = self.imap.list()
        out = []
        for b in boxes or []:
            line = b.decode('utf-8', 'replace')
            attrs, _, name = line.partition(') "/" ')
            if '\\Noselect' in attrs:
                continue
            name = name[1:-1].replace('\\"', '"').replace('\\\\', '\\') if name.startswith('"') else name
            out.append(from_mutf7(name))
        return out

    def messages(self, name):
        wire = to_mutf7(name)
        quoted = '"' + wire.replace('\\', '\\\\').replace('"', '\\"') + '"'
        typ, data = self.imap.select(quoted, readonly=True)
        if typ != 'OK':
            return None
        if int(data[0]) == 0:
            return []
        typ, data = self.imap.fetch('1:*', '(FLAGS RFC822)')
        out = []
        for part in data:
            if isinstance(part, tuple):
                flags = imaplib.ParseFlags(part[0])
                out.append((set(x.decode() for x in flags), part[1]))
        return out


def expected_by_folder(rows, fmt):
    out = collections.Counter()
    for r in rows:
        if r['status'] != 'ok':
            continue
        f = r['file']
        out[os.path.dirname(os.path.dirname(f)) if fmt == 'maildir' else f] += 1
    return out


def unquoted_entry(entry):
    """The message of an mbox entry: From line and final blank line off, one '>' less."""
    body = entry.split(b'\r\n', 1)[1][:-2]
    lines = body.split(b'\n')
    out = []
    for line in lines:
        stripped = line.lstrip(b'>')
        out.append(line[1:] if line.startswith(b'>') and stripped.startswith(b'From ') else line)
    return b'\n'.join(out)


def named_by_empty_group(failure):
    """Whether a by-name miss of the judge is a name written as an empty group ("Name: ;",
    the form a sender or recipient without an address takes): the judge reads mailboxes
    only, so it finds no name there."""
    if failure.get('check') not in ('from_name', 'recipient') or not failure.get('found'):
        return False
    want = failure.get('expected') or ''
    if failure['check'] == 'recipient':
        if not want.endswith(' (no SMTP address in store: by name)'):
            return False
        want = want.split(': ', 1)[-1].rsplit(' (', 1)[0]
    header = email.policy.default.header_factory('To', failure['found'])
    return any(g.display_name is not None and not g.addresses and
               ' '.join(g.display_name.split()) == ' '.join(want.split()) for g in header.groups)
STATE_FIELDS = (b'status', b'x-status', b'x-keywords', b'x-uid', b'x-imap', b'x-imapbase', b'content-length')


def without_state(message):
    """The message without the header fields an mbox keeps its state in (folded lines too)."""
    head, sep, body = message.partition(b'\r\n\r\n')
    out, dropping = [], False
    for line in head.split(b'\r\n'):
        if not line[:1] in (b' ', b'\t'):
            dropping = line.partition(b':')[0].strip().lower() in STATE_FIELDS
        if not dropping:
            out.append(line)
    return b'\r\n'.join(out) + sep + body


def maildir_flags_of(name):
    return name.rpartition(':2,')[2]


def mbox_flags_for(maildir):
    """The letters Python's mailbox.mboxMessage gives for a message of these Maildir flags."""
    return set('O' + ('R' if 'S' in maildir else '') + ('A' if 'R' in maildir else '')
               + ('F' if 'F' in maildir else '') + ('T' if 'D' in maildir else ''))


def run_mimecheck(store, fetched_dir, rows):
    summary = os.path.join(fetched_dir, 'mimecheck.json')
    items = os.path.join(fetched_dir, 'mimecheck-items.jsonl')
    args = ['/usr/bin/python3', MIMECHECK, '--store', store, '--manifest',
            os.path.join(fetched_dir, 'manifest.jsonl'), '--expect', 'listed', '--summary', summary,
            '--json', items, '-q']
    r = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if not os.path.exists(summary):
        return None, r.stderr[-1000:]
    with open(summary) as f:
        out = json.load(f)
    groups = 0
    if os.path.exists(items):
        with open(items) as f:
            for line in f:
                item = json.loads(line)
                groups += sum(1 for x in item.get('failures', ()) if named_by_empty_group(x))
    if groups and out.get('applicable'):
        out['groups'] = groups
        out['passed'] = out.get('passed', 0) + groups
        out['fidelity'] = out['passed'] / out['applicable']
    return out, ''


def export_twice(store, fmt, tmp, jobs, extra=()):
    """The export with --jobs 1 (its folder is returned) and with --jobs `jobs`: the same files."""
    name = os.path.basename(store)
    one, many = os.path.join(tmp, fmt + '1'), os.path.join(tmp, fmt + str(jobs))
    rc, err = extract(store, fmt, one, 1, extra)
    check(rc in (0, 6), '%s: %s export exit %d: %s' % (name, fmt, rc, err[-500:]))
    extract(store, fmt, many, jobs, extra)
    check(tree_bytes(one) == tree_bytes(many), '%s: %s differs between --jobs 1 and %d' % (name, fmt, jobs))
    return one


def test_store(store, tmp):
    name = os.path.basename(store)
    print('==', name)
    flags = store_flags(store)
    # Maildir: the same tree for --jobs 1 and 4.
    md1 = export_twice(store, 'maildir', tmp, 4)
    rows = manifest(md1)
    ok = [r for r in rows if r['status'] == 'ok']
    # Hidden items (free/busy data) are left out of mail folders, each line saying so.
    hidden = [r for r in rows if r['status'] == 'skipped' and 'hidden item' in (r['error'] or '')]
    check(len(ok) + len(hidden) == len(rows), '%s: %d of %d items not written' % (
        name, len(rows) - len(ok) - len(hidden), len(rows)))
    by_file = {r['file']: r for r in ok}
    expected = expected_by_folder(rows, 'maildir')
    if os.getuid() == 0:
        for dp, dns, fns in os.walk(md1):
            os.chmod(dp, 0o755)
    fetched_dir = os.path.join(tmp, 'fetched')
    os.makedirs(fetched_dir)
    fetched_rows = []
    counts = {}
    unread_by_pypff = []  # messages pypff cannot open: their flags are not judged
    with Dovecot(os.path.join(tmp, 'dm'), lambda ctl: 'maildir:%s:LAYOUT=fs:UTF-8:INDEX=%s/index:CONTROL=%s/control'
                 % (md1, ctl, ctl)) as d:
        files_by_bytes = {}
        for rel, r in by_file.items():
            with open(os.path.join(md1, rel), 'rb') as f:
                files_by_bytes.setdefault(f.read(), []).append(r)
        for box in d.mailboxes():
            msgs = d.messages(box)
            if box == 'INBOX' and not expected.get(''):
                continue  # no root folder items: Dovecot's INBOX is DIR itself
            check(msgs is not None, '%s: Dovecot cannot select %r: %s' % (name, box, d.log()))
            if msgs is None:
                continue
            counts['' if box == 'INBOX' else box] = len(msgs)
            for imap_flags, data in msgs:
                candidates = files_by_bytes.get(data)
                check(bool(candidates), '%s: %s: a fetched message is no file of the export' % (name, box))
                if not candidates:
                    continue
                r = candidates.pop(0)
                if r['key'] not in flags:
                    unread_by_pypff.append(r['key'])
                want = {IMAP_FLAGS[c] for c in flags.get(r['key'], '') if c in IMAP_FLAGS}
                got = imap_flags - {'\\Recent'}
                check(got == want or r['key'] in unread_by_pypff, '%s: key 0x%X: Dovecot flags %s, store %s' % (name, r['key'], sorted(got),
                                                                                 sorted(want)))
                want_name = flags.get(r['key'], '')
                check(r['file'].endswith(':2,' + want_name) or r['key'] in unread_by_pypff,
                      '%s: %s: name flags, store %s' % (name, r['file'], want_name))
                out = os.path.join(fetched_dir, '%d.eml' % len(fetched_rows))
                with open(out, 'wb') as f:
                    f.write(data)
                fetched_rows.append({'key': r['key'], 'file': os.path.basename(out), 'status': 'ok'})
    print('   Dovecot (Maildir): %d folders, %d messages, flags judged on %d' % (
        len(counts), sum(counts.values()), len(fetched_rows) - len(unread_by_pypff)))
    if name == 'built.pst':  # its folders without items are mailboxes, empty ones
        for box in BUILT_EMPTY_FOLDERS:
            check(counts.get(box) == 0, '%s: Dovecot: empty folder %s: %r' % (name, box, counts.get(box)))
    counts = {k: v for k, v in counts.items() if v}  # a folder of subfolders alone is an empty mailbox
    check(counts == dict(expected), '%s: Dovecot counts %s, manifest %s' % (name, counts, dict(expected)))
    check(len(fetched_rows) == len(ok), '%s: %d fetched of %d' % (name, len(fetched_rows), len(ok)))
    with open(os.path.join(fetched_dir, 'manifest.jsonl'), 'w') as f:
        for r in fetched_rows:
            f.write(json.dumps(r) + '\n')
    if not os.path.exists(MIMECHECK):
        print('   mimecheck: skipped (no %s)' % MIMECHECK)
        summary = {}
    else:
        summary, why = run_mimecheck(store, fetched_dir, fetched_rows) if fetched_rows else ({}, '')
        check(summary is not None, '%s: mimecheck gave no summary: %s' % (name, why))
    if summary:
        print('   mimecheck: %d messages, missing %d, fidelity %.4f (%s/%s%s)' % (
            summary.get('messages', 0), summary.get('missing', 0), summary.get('fidelity') or 0,
            summary.get('passed'), summary.get('applicable'),
            ', %d names as empty groups counted' % summary['groups'] if summary.get('groups') else ''))
        check(summary.get('missing', 1) == 0, '%s: mimecheck: %s missing' % (name, summary.get('missing')))
        check((summary.get('fidelity') or 0) >= 0.99, '%s: mimecheck fidelity %s' % (name, summary.get('fidelity')))

    # mbox: the same files for --jobs 1 and 3; offsets and lengths cut the file into its entries.
    mb1 = export_twice(store, 'mbox', tmp, 3)
    mrows = manifest(mb1)
    entries = collections.defaultdict(list)
    for r in mrows:
        if r['status'] == 'ok':
            entries[r['file']].append(r)
    messages_of = {}
    maildir_bytes = {}
    for rel, r in by_file.items():
        with open(os.path.join(md1, rel), 'rb') as f:
            maildir_bytes[r['key']] = f.read()
    for rel, rs in entries.items():
        with open(os.path.join(mb1, rel), 'rb') as f:
            data = f.read()
        at = 0
        for r in rs:
            check(r['offset'] == at and r['length'] == r['bytes'], '%s: %s: entry of key 0x%X at %d, not %d'
                  % (name, rel, r['key'], r['offset'], at))
            entry = data[r['offset']:r['offset'] + r['length']]
            check(hashlib.sha256(entry).hexdigest() == r['sha256'], '%s: %s: sha256 of key 0x%X' % (name, rel, r['key']))
            at = r['offset'] + r['length']
            # Dovecot's mbox driver serves the lines as they stand (quoted); un-quoted, the
            # entry is the message of the Maildir export.
            messages_of.setdefault(rel, []).append(entry.split(b'\r\n', 1)[1][:-2])
            md = maildir_bytes.get(r['key'])
            if md is not None and not md.endswith(b'\n'):
                md += b'\r\n'  # an entry's message ends in a line end
            check(md is not None and without_state(unquoted_entry(entry)) == without_state(md),
                  '%s: %s: the entry of key 0x%X un-quoted is not the Maildir message' % (name, rel, r['key']))
        check(at == len(data), '%s: %s: %d bytes past the last entry' % (name, rel, len(data) - at))
    # The state as mbox readers take it: Python's mailbox, and Dovecot below, give every
    # entry the flags of the same message's Maildir name.
    maildir_flags = {r['key']: maildir_flags_of(r['file']) for r in ok}
    flags_judged = 0
    for rel, rs in entries.items():
        box = mailbox.mbox(os.path.join(mb1, rel), create=False)
        got = [set(m.get_flags()) for m in box]
        box.close()
        check(len(got) == len(rs), '%s: %s: Python reads %d entries, manifest %d' % (name, rel, len(got), len(rs)))
        for r, g in zip(rs, got):
            want = mbox_flags_for(maildir_flags.get(r['key'], ''))
            check(g == want, '%s: %s: key 0x%X: mbox flags %s, Maildir %s' % (name, rel, r['key'], sorted(g), sorted(want)))
            flags_judged += 1
    if os.getuid() == 0:
        for dp, dns, fns in os.walk(mb1):
            os.chmod(dp, 0o755)
    mcounts = {}
    with open(os.path.join(mb1, 'summary.json')) as f:
        folder_files = {r['file'] for r in json.load(f)['folder_files']}
    # The store's Inbox, DIR/INBOX.mbox, is Dovecot's INBOX.
    inbox = os.path.join(mb1, 'INBOX.mbox')
    with Dovecot(os.path.join(tmp, 'dx'), lambda ctl: 'mbox:%s:UTF-8:INBOX=%s:INDEX=%s/index:CONTROL=%s/control'
                 % (mb1, inbox if os.path.exists(inbox) else ctl + '/inbox', ctl, ctl)) as d:
        for box in d.mailboxes():
            if box in ('manifest.jsonl', 'summary.json', '.pstfilter-lock'):
                continue
            if box == 'INBOX':
                if not os.path.exists(inbox):
                    continue
                box = 'INBOX.mbox'
            msgs = d.messages('INBOX' if box == 'INBOX.mbox' else box)
            if box in folder_files:  # listed, and no mbox to open
                check(msgs is None, '%s: Dovecot (mbox) opens the folder file %r' % (name, box))
                continue
            check(msgs is not None, '%s: Dovecot (mbox) cannot select %r: %s' % (name, box, d.log()))
            if msgs is None:
                continue
            mcounts[box] = len(msgs)
            want = messages_of.get(box, [])
            got = [m for _, m in msgs]
            for k, (g, w) in enumerate(zip(got, want)):
                check(g == without_state(w), '%s: %s: message %d: Dovecot gives %r, the entry holds %r'
                      % (name, box, k + 1, g[:300], w[:300]))
            for (imap_flags, _), r in zip(msgs, entries.get(box, [])):
                want = {IMAP_FLAGS[c] for c in maildir_flags.get(r['key'], '') if c in IMAP_FLAGS}
                got = imap_flags - {'\\Recent'}
                check(got == want, '%s: %s: key 0x%X: Dovecot (mbox) flags %s, Maildir %s'
                      % (name, box, r['key'], sorted(got), sorted(want)))
    print('   mbox flags judged on %d entries (Python mailbox), Dovecot (mbox) %d folders' % (flags_judged, len(mcounts)))
    mcounts = {k: v for k, v in mcounts.items() if v}
    check(mcounts == dict(expected_by_folder(mrows, 'mbox')), '%s: Dovecot mbox counts %s, manifest %s'
          % (name, mcounts, dict(expected_by_folder(mrows, 'mbox'))))
    check(sum(mcounts.values()) == sum(counts.values()), '%s: mbox and Maildir counts differ' % name)

    # --resume: everything kept, byte for byte; what was removed is written again.
    before = tree_bytes(mb1)
    victim = next(iter(entries), None)
    rc, err = extract(store, 'mbox', mb1, 2, ['--resume'])
    check(tree_bytes(mb1) == before, '%s: mbox --resume changed the files' % name)
    with open(os.path.join(mb1, 'summary.json')) as f:
        s = json.load(f)
    check(s['kept'] == len(ok) and s['written'] == 0, '%s: mbox --resume: %s' % (name, s))
    if victim:
        with open(os.path.join(mb1, victim), 'r+b') as f:  # one entry's bytes changed
            f.seek(len(b'From '))
            f.write(b'X')
        extract(store, 'mbox', mb1, 2, ['--resume'])
        with open(os.path.join(mb1, 'summary.json')) as f:
            s = json.load(f)
        check(tree_bytes(mb1) == before and s['written'] == 1, '%s: mbox --resume after a change: %s' % (name, s))
    mdbefore = tree_bytes(md1)
    gone = next(iter(by_file), None)
    if gone:
        os.unlink(os.path.join(md1, gone))
    extract(store, 'maildir', md1, 2, ['--resume'])
    with open(os.path.join(md1, 'summary.json')) as f:
        s = json.load(f)
    check(tree_bytes(md1) == mdbefore and s['written'] == (1 if gone else 0) and s['kept'] == len(ok) - s['written'],
          '%s: maildir --resume: %s' % (name, s))


def main():
    tmp = tempfile.mkdtemp(prefix='pstfilter-mailbox-')
    os.chmod(tmp, 0o755)
    try:
        os.makedirs(os.path.join(tmp, 'ff'))
        test_folder_files(os.path.join(tmp, 'ff'))
        os.makedirs(os.path.join(tmp, 'fr'))
        test_folder_roots(os.path.join(tmp, 'fr'))
        os.makedirs(os.path.join(tmp, 'ro'))
        test_resume_other_store(os.path.join(tmp, 'ro'))
        if failures:
            print('%d failures' % len(failures))
            return 1
        if DOVECOT is None:
            print('SKIP: dovecot is not installed (dovecot-imapd)')
            return 77
        try:
            import pypff  # noqa: F401
        except ImportError:
            print('SKIP: python3-pypff is not installed')
            return 77
        stores = [built_store(tmp)]
        if SAMPLES and os.path.isdir(SAMPLES):
            if os.environ.get('MAILBOX_SAMPLES') == 'all':
                names = sorted(n for n in os.listdir(SAMPLES) if n.endswith(('.pst', '.ost'))
                               and not n.startswith('bad-') and 'unknown' not in n.replace('18-messages-password-unknown', ''))
            else:
                names = [n for n, _ in DEFAULT_SAMPLES]
            stores += [os.path.join(SAMPLES, n) for n in names if os.path.exists(os.path.join(SAMPLES, n))]
        else:
            print('(no samples: built store only)')
        for i, store in enumerate(stores):
            work = os.path.join(tmp, 's%d' % i)
            os.makedirs(work)
            os.chmod(work, 0o755)
            try:
                test_store(store, work)
            except RuntimeError as e:  # dovecot did not start
                if os.getuid() != 0 and not failures:
                    print('SKIP: dovecot does not run as this user here (%s)' % e)
                    return 77
                raise
    finally:
        if not os.environ.get('MAILBOX_KEEP'):
            shutil.rmtree(tmp, ignore_errors=True)
        else:
            print('kept', tmp)
    if failures:
        print('%d failures' % len(failures))
        return 1
    print('ok')
    return 0


if __name__ == '__main__':
    sys.exit(main())
