"""Running `pstfilter upload` and judging what a server holds afterwards against the
Maildir export of the same store (`extract --all --format maildir`): each mail item
once, in its folder, with the flags of its Maildir name and its delivery time as the
internal date."""
import collections
import email.parser
import email.policy
import json
import os
import re
import subprocess

# The passwords of the sample stores (../shared/samples/README.md).
SAMPLE_PASSWORDS = {'ansi-294-messages-password.pst': 'pass12345', 'unicode-noencoding-password.pst': 'quickquick',
                    'unicode-cyclic-password.pst': 'quickquick', 'unicode-18-messages-password-unknown.pst': 'Password1',
                    'ansi-empty-password.pst': 'test', 'unicode-empty-password.pst': 'test'}
# Maildir flag -> IMAP flag (Maildir++ names, as mbsync and Dovecot map them).
IMAP_FLAG = {'D': '\\Draft', 'F': '\\Flagged', 'P': '$Forwarded', 'R': '\\Answered', 'S': '\\Seen'}
# The store's folders that go to the server's special-use folders.
SPECIAL_OF = {'Sent Items': '\\Sent', 'Deleted Items': '\\Trash', 'Drafts': '\\Drafts',
              'Junk E-mail': '\\Junk', 'Junk Email': '\\Junk'}


def upload_help(pstfilter):
    r = subprocess.run([pstfilter, 'upload', '--help'], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return r.stdout if r.returncode == 0 and '--to' in r.stdout else None


class Uploader:
    """`pstfilter upload --to URL` with the server's password in a file beside the state."""

    def __init__(self, pstfilter, work, password='p', store_passwords=None):
        self.pstfilter, self.work = os.path.abspath(pstfilter), work
        self.help = upload_help(pstfilter) or ''
        self.store_passwords = store_passwords or {}
        os.makedirs(work, exist_ok=True)
        self.password_file = os.path.join(work, 'server.pw')
        self.set_password(password)

    def set_password(self, password):
        with open(self.password_file, 'w') as f:
            f.write(password + '\n')
        os.chmod(self.password_file, 0o600)

    def argv(self, store, url, state, extra=()):
        args = [self.pstfilter, 'upload', '--to', url, '--server-password-file', self.password_file, '--quiet']
        if '--state' in self.help:
            args += ['--state', state]
        pw = self.store_passwords.get(os.path.basename(store))
        if pw:
            pwf = state.rstrip('/') + '.store.pw'
            with open(pwf, 'w') as f:
                f.write(pw + '\n')
            args += ['--password-file', pwf]
        return args + list(extra) + [store]

    def run(self, store, url, state, extra=(), timeout=600):
        """(exit status, stdout + stderr)."""
        r = subprocess.run(self.argv(store, url, state, extra), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           text=True, errors='replace', timeout=timeout, cwd=self.work)
        return r.returncode, r.stdout

    def start(self, store, url, state, extra=()):
        return subprocess.Popen(self.argv(store, url, state, extra), stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, cwd=self.work)


def maildir_export(pstfilter, store, out, store_password=None):
    """{key: {parts, flags, date, data, dated}} of the mail items the Maildir export writes:
    parts the store folder's visible path (['Inbox', 'Sub']), flags the IMAP flags of its
    name, date its modification time (the delivery time; `dated` False when the item has
    none, and the file the time of the export)."""
    args = [pstfilter, 'extract', '--all', '--format', 'maildir', '-o', out, '--quiet']
    if store_password:
        with open(out.rstrip('/') + '.pw', 'w') as f:
            f.write(store_password + '\n')
        args += ['--password-file', out.rstrip('/') + '.pw']
    r = subprocess.run(args + [store], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    rows = []
    if os.path.exists(os.path.join(out, 'manifest.jsonl')):
        with open(os.path.join(out, 'manifest.jsonl')) as f:
            rows = [json.loads(line) for line in f if line.strip()]
    items = {}
    for row in rows:
        if row['status'] != 'ok':
            continue
        path = os.path.join(out, row['file'])
        folder = os.path.dirname(os.path.dirname(row['file']))
        depth = len(folder.split('/')) if folder else 1
        with open(path, 'rb') as f:
            data = f.read()
        letters = row['file'].rsplit(':2,', 1)[1]
        items[row['key']] = {'parts': row['path'][-depth:], 'flags': {IMAP_FLAG[c] for c in letters if c in IMAP_FLAG},
                             'date': int(os.stat(path).st_mtime), 'dated': bool(row.get('delivered')),
                             'data': data, 'file': row['file']}
    return items, r.returncode, r.stderr


def message_id(data):
    head = data.split(b'\r\n\r\n', 1)[0].split(b'\n\n', 1)[0]
    msg = email.parser.BytesHeaderParser(policy=email.policy.compat32).parsebytes(head + b'\r\n\r\n')
    return (msg.get('Message-ID') or '').strip()


def folder_matches(server_name, sep, parts, special, prefix=''):
    """Whether the server folder `server_name` is the store folder `parts`: the store's
    Inbox is INBOX, its Sent Items, Deleted Items, Drafts and Junk the server's special-use
    folders when `special` ({flag: name}) has them, every other folder below `prefix` by
    its own name, one folder each (a name holding the separator stays one component)."""
    want = list(parts)
    if want[0] == 'Inbox':
        head = ['INBOX']
    elif want[0] in SPECIAL_OF and SPECIAL_OF[want[0]] in special:
        head = special[SPECIAL_OF[want[0]]].split(sep)
    else:
        head = None
    if head is not None and server_name.split(sep)[:len(head)] == head:
        got = server_name.split(sep)[len(head):]
        want = want[1:]
    else:
        if prefix and not server_name.startswith(prefix):
            return False
        got = server_name[len(prefix):].split(sep)
    if len(got) != len(want):
        return False
    for g, w in zip(got, want):
        # The separator, and '/' (which servers with '.' refuse in a name), may be written
        # otherwise; the rest of the name stands.
        pieces = [re.escape(p) for p in re.split('[%s/]' % re.escape(sep), w)]
        if not re.fullmatch('.+?'.join(pieces), g):
            return False
    return True


def judge(contents, items, sep, special=None, prefix='', dates=True):
    """Problems (a list of lines) of the server's `contents` ({folder: [message]}, from
    servers.imap.mailbox_contents) against the Maildir export's `items`, and counts.
    Items with the same bytes in the same folder (a store may hold copies) are judged as
    a group: as many on the server, each item's flags and date on one of them."""
    special = special or {}
    problems = []
    by_data = collections.defaultdict(list)
    by_id = collections.defaultdict(list)
    for folder, msgs in contents.items():
        for m in msgs or []:
            m = dict(m, folder=folder)
            by_data[m['data']].append(m)
            by_id[message_id(m['data'])].append(m)
    counts = collections.Counter()
    groups = collections.defaultdict(list)
    for key, it in sorted(items.items()):
        groups[(it['data'], tuple(it['parts']))].append((key, it))
    for (data, parts), members in groups.items():
        found = by_data.get(data) or []
        if not found:
            mid = message_id(data)
            found = by_id.get(mid, []) if mid else []
            counts['bytes differ'] += len(members) if found else 0
        mine = [m for m in found if folder_matches(m['folder'], sep, list(parts), special, prefix)]
        key = members[0][0]
        if len(mine) != len(members):
            problems.append('key 0x%X (%s)%s: %d on the server in its folder (%s)' % (
                key, '/'.join(parts), ' and %d copies' % (len(members) - 1) if len(members) > 1 else '',
                len(mine), sorted({m['folder'] for m in found}) or 'nowhere'))
        counts['missing'] += max(len(members) - len(mine), 0)
        for key, it in members:
            want_date = it['date'] if dates and it['dated'] else None
            fits = [m for m in mine if m['flags'] == it['flags'] and
                    (want_date is None or int(m['internaldate'].timestamp()) == want_date)]
            if want_date is not None and mine:
                counts['dated'] += 1
            if fits:
                mine.remove(fits[0])
                counts['found'] += 1
            elif mine:
                m = next((x for x in mine if x['flags'] == it['flags']), mine[0])
                mine.remove(m)
                counts['found'] += 1
                if m['flags'] != it['flags']:
                    problems.append('key 0x%X: flags %s, Maildir %s' % (key, sorted(m['flags']), sorted(it['flags'])))
                else:
                    problems.append('key 0x%X: INTERNALDATE %s, Maildir %d' % (key, m['internaldate'], want_date))
    total = sum(len(v or []) for v in contents.values())
    if total != len(items):
        problems.append('%d messages on the server, %d mail items' % (total, len(items)))
    counts['on server'] = total
    return problems, counts
