#!/usr/bin/python3
"""pstfilter upload --to imap:// into a Dovecot started here.

Dovecot runs on a free loopback port with its own configuration (a Maildir with the '/'
separator, special-use mailboxes Sent, Trash, Drafts and Junk under names of their own) and
is stopped by its pid.  A built store (every Maildir flag, nested folders, a folder whose name
holds the separator, one with non-ASCII letters, an empty one, messages with and without a
Message-ID) is uploaded and read back with imaplib: each message once, in the mailbox its
Maildir export folder maps to (Sent Items in the server's \\Sent), its bytes, flags and
INTERNALDATE those of the Maildir export's file (name and time).  --dry-run changes nothing;
--resume appends nothing more (a mailbox deleted behind its back is filled again); a
message the server refuses (a size limit) fails alone with the server's words; a server that
never answers ends the run after --timeout; a SIGKILL of the tool mid-upload, then --resume, leaves each
message once; a wrong server password ends with exit 4 and is never echoed; over STARTTLS a
certificate the test makes is refused until --ca-file names it (over imaps:// too, against the
scripted server below), and --require-tls refuses the plain server.

A scripted server of the test's own (no UIDPLUS, LITERAL+ or SASL-IR; '.' as the separator; a
mailbox name sent as a literal) takes the same upload, each UID found by searching; one that
sends a 2 MiB line, a 4 GiB literal or nothing at all ends the run with exit 1.

The sample stores (a handful, skipped when absent) go up too: every message on the server
with the bytes, flags and internal date of its Maildir export's file.

usage: test_upload_imap.py PSTFILTER PSTSTORE [SAMPLES_DIR]
Exit 77 (skipped) when dovecot or openssl is not installed.
"""
import collections
import imaplib
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

PSTFILTER, PSTSTORE = sys.argv[1], sys.argv[2]
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_mailbox_dovecot import (DEFAULT_SAMPLES, PASSWORDS, Dovecot as MaildirDovecot,  # noqa: E402
                                  free_port, from_mutf7)
SAMPLES = sys.argv[3] if len(sys.argv) > 3 else ''
DOVECOT = shutil.which('dovecot') or ('/usr/sbin/dovecot' if os.path.exists('/usr/sbin/dovecot') else None)
OPENSSL = shutil.which('openssl')

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print('FAIL:', what)


class Dovecot(MaildirDovecot):
    """dovecot -F in `tmp`: user u / p, a Maildir with '/' and special-use mailboxes (started
    and stopped as the Maildir export's test does)."""

    def __init__(self, tmp, tls=False):
        self.tmp, self.port, self.tls = tmp, free_port(), tls
        mail = os.path.join(tmp, 'mail')
        os.makedirs(os.path.join(tmp, 'run'), exist_ok=True)
        os.makedirs(mail, exist_ok=True)
        # As root, the mail belongs to nobody and the logins run as Dovecot's own users.
        root = os.getuid() == 0
        uid, gid = (65534, 65534) if root else (os.getuid(), os.getgid())
        if root:
            os.chown(mail, uid, gid)
        me = 'dovenull' if root else __import__('pwd').getpwuid(uid).pw_name
        internal = 'dovecot' if root else me
        group = 'dovecot' if root else __import__('grp').getgrgid(gid).gr_name
        with open(os.path.join(tmp, 'passwd'), 'w') as f:
            f.write('u:{PLAIN}p:%d:%d::%s::\n' % (uid, gid, mail))
        ssl = ['ssl = no']
        if tls:
            self.cert = os.path.join(tmp, 'cert.pem')
            self.key = key = os.path.join(tmp, 'key.pem')
            subprocess.run([OPENSSL, 'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key,
                            '-out', self.cert, '-days', '2', '-subj', '/CN=127.0.0.1',
                            '-addext', 'subjectAltName=IP:127.0.0.1'], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            ssl = ['ssl = yes', 'ssl_cert = <%s' % self.cert, 'ssl_key = <%s' % key]
        special = []
        for name, use in (('Sent', 'Sent'), ('Trash', 'Trash'), ('Drafts', 'Drafts'), ('Junk', 'Junk')):
            special += ['  mailbox %s {' % name, '    auto = create', '    special_use = \\%s' % use, '  }']
        conf = [
            'base_dir = %s/run' % tmp, 'state_dir = %s/run' % tmp, 'log_path = %s/dovecot.log' % tmp,
            'protocols = imap', 'listen = 127.0.0.1', 'disable_plaintext_auth = no',
            'auth_mechanisms = plain login', 'default_login_user = %s' % me,
            'default_internal_user = %s' % internal, 'default_internal_group = %s' % group,
            'mail_location = maildir:%s/Maildir:LAYOUT=fs' % mail, 'first_valid_uid = 1',
            # Dovecot 2.3.19's list index can deadlock between two sessions
            # that make and fill mailboxes at once (a panic, "Resource
            # deadlock avoided"), after which LIST misses mailboxes whose
            # messages are on disk: the server's fault, not the upload's.
            'mailbox_list_index = no',
            'namespace inbox {', '  inbox = yes', '  separator = /'] + special + ['}'] + ssl + [
            'passdb {', '  driver = passwd-file', '  args = %s/passwd' % tmp, '}',
            'userdb {', '  driver = passwd-file', '  args = %s/passwd' % tmp, '}',
            'service imap-login {', '  inet_listener imap {', '    address = 127.0.0.1',
            '    port = %d' % self.port, '  }', '  inet_listener imaps {', '    port = 0', '  }',
            '  chroot =', '}', 'service anvil {', '  chroot =', '}', '']
        self.conf = os.path.join(tmp, 'dovecot.conf')
        with open(self.conf, 'w') as f:
            f.write('\n'.join(conf))

    def client(self):
        c = imaplib.IMAP4('127.0.0.1', self.port)
        if self.tls:
            import ssl
            ctx = ssl.create_default_context(cafile=self.cert)
            c.starttls(ctx)
        c.login('u', 'p')
        return c

    def contents(self):
        """{mailbox: [(flags, internaldate seconds, bytes)]} of every selectable mailbox."""
        c = self.client()
        out = {}
        for line in c.list()[1]:
            line = line.decode()
            attrs, _, name = line.partition(') "/" ')
            if '\\Noselect' in attrs or '\\NonExistent' in attrs:
                continue
            wire = name[1:-1].replace('\\"', '"').replace('\\\\', '\\') if name.startswith('"') else name
            typ, data = c.select('"%s"' % wire.replace('\\', '\\\\').replace('"', '\\"'), readonly=True)
            check(typ == 'OK', 'select %s' % wire)
            messages = []
            if int(data[0]) > 0:
                typ, data = c.fetch('1:*', '(FLAGS INTERNALDATE BODY.PEEK[])')
                for part in data:
                    if isinstance(part, tuple):
                        head = part[0].decode()
                        flags = set(f.decode() for f in imaplib.ParseFlags(part[0])) - {'\\Recent'}
                        date = imaplib.Internaldate2tuple(part[0])
                        messages.append((frozenset(flags), int(time.mktime(date)), part[1]))
            out[from_mutf7(wire)] = messages
        c.logout()
        return out


def note(subject, **extra):
    m = {'class': 'IPM.Note', 'subject': subject, 'from': 'Alice Archer', 'fromEmail': 'alice@example.com',
         'recipients': [{'name': 'Bob Baker', 'email': 'bob@example.com'}],
         'submitted': '2024-03-01T09:00:00Z', 'delivered': '2024-03-01T09:00:05Z', 'body': 'Hello.'}
    m.update(extra)
    return m


def message_id(n):
    return [{'tag': '0x1035001F', 'value': '<m%d@example.com>' % n}]


def build_store(tmp, name, folders):
    desc = {'variant': 'unicode', 'encoding': 'permute', 'displayName': 'Upload test', 'folders': folders}
    path = os.path.join(tmp, name + '.pst')
    with open(os.path.join(tmp, name + '.json'), 'w') as f:
        json.dump(desc, f)
    subprocess.run([PSTSTORE, 'build', os.path.join(tmp, name + '.json'), path], check=True,
                   stdout=subprocess.DEVNULL)
    return path


def small_store(tmp):
    i4 = lambda tag, v: {'tag': tag, 'value': v}
    return build_store(tmp, 'small', [
        {'name': 'Inbox', 'class': 'IPF.Note', 'messages': [
            note('unread', read=False, props=message_id(1)),
            note('read', read=True, props=message_id(2)),
            note('flagged', read=True, props=[i4('0x10900003', 2)]),
            note('replied', read=True, props=[i4('0x10810003', 102)]),
            note('forwarded', read=True, props=[i4('0x10810003', 104)]),
            note('received later', delivered='2025-07-04T12:30:00Z'),
        ], 'folders': [
            {'name': 'Sub', 'class': 'IPF.Note', 'messages': [note('in a subfolder', read=True)]},
        ]},
        {'name': 'Sent Items', 'class': 'IPF.Note', 'messages': [note('sent %d' % n, read=True)
                                                                 for n in range(2)]},
        {'name': 'Drafts', 'class': 'IPF.Note', 'messages': [note('a draft', flags=9)]},
        {'name': 'a/b', 'class': 'IPF.Note', 'messages': [note('separator in its folder name')]},
        {'name': 'Résumé & co', 'class': 'IPF.Note', 'messages': [note('non-ASCII folder')]},
        {'name': 'Archive', 'class': 'IPF.Note', 'messages': []},
    ])


def big_store(tmp, n=300):
    return build_store(tmp, 'big', [
        {'name': 'Inbox', 'class': 'IPF.Note', 'messages': [
            note('message %d' % k, read=k % 2 == 0, body='Line %d\r\n' % k * 200,
                 props=message_id(k) if k % 3 else []) for k in range(n)]},
    ])


def store_password_args(store, folder):
    pw = PASSWORDS.get(os.path.basename(store))
    if not pw:
        return []
    pwf = os.path.join(folder, 'store-password')
    with open(pwf, 'w') as f:
        f.write(pw + '\n')
    return ['--password-file', pwf]


def upload(store, port, state, *extra, password='p', timeout=300, scheme='imap'):
    pwf = os.path.join(os.path.dirname(state), 'server-password')
    with open(pwf, 'w') as f:
        f.write(password + '\n')
    args = [PSTFILTER, 'upload', '--to', '%s://u@127.0.0.1:%d' % (scheme, port), '--state', state, '--quiet',
            '--server-password-file', pwf] + list(extra) + store_password_args(store, os.path.dirname(state))
    args.append(store)
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)


def maildir_export(store, out):
    os.makedirs(out)
    subprocess.run([PSTFILTER, 'extract', '--all', '--format', 'maildir', '-o', out, '--quiet'] +
                   store_password_args(store, out) + [store], check=True, stdout=subprocess.DEVNULL)
    flag = {'D': '\\Draft', 'F': '\\Flagged', 'P': '$Forwarded', 'R': '\\Answered', 'S': '\\Seen'}
    expected = []
    for dp, dns, fns in os.walk(out):
        if os.path.basename(dp) != 'cur':
            continue
        folder = os.path.relpath(os.path.dirname(dp), out)
        for fn in fns:
            if fn == 'store-password':
                continue
            p = os.path.join(dp, fn)
            with open(p, 'rb') as f:
                body = f.read()
            flags = frozenset(flag[c] for c in fn.rpartition(':2,')[2])
            expected.append((folder, flags, int(os.stat(p).st_mtime), body))
    return expected


# The Maildir export's folder -> the server's mailbox.
# (The export's safe name a_b is the server's one folder a∕b.)
MAILBOX_OF = {'.': 'INBOX', 'INBOX': 'INBOX', 'Sent Items': 'Sent', 'Drafts': 'Drafts', 'a_b': 'a\u2215b'}


def sorted_messages(items):
    return sorted(items, key=lambda m: (m[0], sorted(m[1]), m[2], m[3]))


def test_upload(tmp):
    store = small_store(tmp)
    expected = maildir_export(store, os.path.join(tmp, 'maildir'))
    check(len(expected) == 12, 'the Maildir export has the 12 messages (%d)' % len(expected))
    want = sorted_messages((MAILBOX_OF.get(f, f), fl, t, b) for f, fl, t, b in expected)
    state = os.path.join(tmp, 'state')
    with Dovecot(os.path.join(tmp, 'dovecot')) as d:
        before = d.contents()
        r = upload(store, d.port, state, '--dry-run')
        err = r.stderr.decode()
        check(r.returncode == 0, 'dry run: exit 0 (%d: %s)' % (r.returncode, err))
        check('12 messages' in err and 'would create INBOX/Sub' in err, 'dry run: says what it would do: ' + err)
        check(d.contents() == before, 'dry run: the server is as it was')
        check(not os.path.exists(os.path.join(state, 'imap-uploads.jsonl')), 'dry run: no upload log')
        # The state holds the messages in hand and the log: its owner's alone.
        check(os.stat(state).st_mode & 0o077 == 0, 'the state folder is its owner\'s alone (%o)'
              % os.stat(state).st_mode)

        r = upload(store, d.port, state, '--jobs', '2')
        err = r.stderr.decode()
        check(r.returncode == 0, 'upload: exit 0 (%d: %s)' % (r.returncode, err))
        check('p\n' not in err and "'p'" not in err, 'upload: the password is not said')
        got = d.contents()
        check('Archive' in got, 'an empty folder is made: %s' % sorted(got))
        check('a\u2215b' in got, 'a folder named a/b stays one folder: %s' % sorted(got))
        have = sorted_messages((box, fl, t, b) for box, ms in got.items() for fl, t, b in ms)
        check([m[:3] for m in have] == [m[:3] for m in want],
              'each message once in its mailbox, flags and internal date as the Maildir export\'s:\n'
              'got  %s\nwant %s' % ([m[:3] for m in have], [m[:3] for m in want]))
        check([m[3] for m in have] == [m[3] for m in want], 'the bytes are the Maildir files\'')

        r = upload(store, d.port, state, '--resume', '--dry-run')
        err = r.stderr.decode()
        check(r.returncode == 0 and '0 messages (0 bytes) to append, 12 there already' in err,
              '--dry-run --resume: nothing left to append: ' + err)
        r = upload(store, d.port, state, '--resume')
        err = r.stderr.decode()
        check(r.returncode == 0 and '0 messages appended' in err, '--resume again: nothing appended: ' + err)
        check(d.contents() == got, '--resume again: the server is as it was')

        c = d.client()
        check(c.delete('INBOX/Sub')[0] == 'OK', 'INBOX/Sub deleted behind the run\'s back')
        c.logout()
        r = upload(store, d.port, state, '--resume')
        err = r.stderr.decode()
        check(r.returncode == 0 and '1 message appended' in err and 'go up again' in err,
              '--resume after a mailbox was deleted: its message goes up again: ' + err)
        check(d.contents() == got, '--resume after a mailbox was deleted: the server as after the upload')

        r = upload(store, d.port, state)
        check(r.returncode == 2 and b'--resume' in r.stderr,
              'a state with uploads, without --resume: refused (%d)' % r.returncode)

        r = upload(store, d.port, os.path.join(tmp, 'state-wrong'), password='not the password')
        err = r.stderr.decode()
        check(r.returncode == 4, 'a wrong server password: exit 4 (%d: %s)' % (r.returncode, err))
        check('not the password' not in err, 'a wrong server password is not echoed')

        r = upload(store, d.port, os.path.join(tmp, 'state-tls'), '--require-tls')
        check(r.returncode == 1 and b'STARTTLS' in r.stderr,
              '--require-tls refuses a server without STARTTLS (%d)' % r.returncode)


def test_kill_and_resume(tmp):
    store = big_store(tmp)
    with Dovecot(os.path.join(tmp, 'dovecot-kill')) as d:
        state = os.path.join(tmp, 'state-kill')
        log = os.path.join(state, 'imap-uploads.jsonl')
        for after in (30, 120, 300):
            pwf = os.path.join(tmp, 'server-password')
            with open(pwf, 'w') as f:
                f.write('p\n')
            args = [PSTFILTER, 'upload', '--to', 'imap://u@127.0.0.1:%d' % d.port, '--state', state,
                    '--quiet', '--server-password-file', pwf, '--jobs', '3']
            if os.path.exists(log):
                args.append('--resume')
            args.append(store)
            p = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            deadline = time.time() + 120
            while time.time() < deadline and p.poll() is None:
                if os.path.exists(log) and sum(1 for _ in open(log)) >= after:
                    break
                time.sleep(0.005)
            check(p.poll() is None, 'the upload was still running at %d log lines' % after)
            p.send_signal(signal.SIGKILL)
            p.wait()
        r = upload(store, d.port, state, '--resume', '--jobs', '2')
        check(r.returncode == 0, 'resume after the kills: exit 0 (%d: %s)' % (r.returncode, r.stderr.decode()))
        got = d.contents()
        subjects = []
        for fl, t, b in got.get('INBOX', []):
            for line in b.split(b'\r\n'):
                if line.startswith(b'Subject: '):
                    subjects.append(line[9:].decode())
        want = sorted('message %d' % k for k in range(300))
        dupes = sorted(s for s in set(subjects) if subjects.count(s) > 1)
        check(sorted(subjects) == want, 'after three kills and --resume every message once: %d, twice: %s, '
              'missing: %s' % (len(subjects), dupes[:10], sorted(set(want) - set(subjects))[:10]))


def test_refused_and_stalled(tmp):
    """A message the server refuses fails alone, with the server's words; a server that
    stalls ends the run within the timeout."""
    store = build_store(tmp, 'refused', [{'name': 'Inbox', 'class': 'IPF.Note', 'messages': [
        note('small one'), note('too large', body='x' * 200000 + '\r\n'), note('small two')]}])
    d = Dovecot(os.path.join(tmp, 'dovecot-refused'))
    with open(d.conf, 'a') as f:
        f.write('mail_plugins = quota\nplugin {\n  quota = maildir:User quota\n'
                '  quota_max_mail_size = 100k\n}\n')
    with d:
        r = upload(store, d.port, os.path.join(tmp, 'state-refused'))
        err = r.stderr.decode()
        check(r.returncode == 6, 'a refused message: exit 6 (%d: %s)' % (r.returncode, err))
        check('the server refused it: NO [LIMIT] Mail size is larger' in err,
              'a refused message: the server\'s words are said: ' + err)
        check(len(d.contents().get('INBOX', [])) == 2, 'a refused message: the others are there')
    quiet = socket.socket()
    quiet.bind(('127.0.0.1', 0))
    quiet.listen(1)
    started = time.time()
    r = upload(store, quiet.getsockname()[1], os.path.join(tmp, 'state-stalled'), '--timeout', '2')
    quiet.close()
    check(r.returncode == 1 and b'did not answer within 2 seconds' in r.stderr and time.time() - started < 30,
          'a server that never greets: exit 1 after the timeout (%d, %.1f s: %s)'
          % (r.returncode, time.time() - started, r.stderr.decode()))


class ScriptedServer:
    """A small IMAP server of the test's own, on a thread: none of UIDPLUS, LITERAL+ or
    SASL-IR (so the client waits for each continuation and finds each UID by searching), '.'
    as the separator, a special-use mailbox named by a literal.  `greeting` replaces the
    greeting (a hostile server); with `namespace` ("INBOX.") the server has NAMESPACE and
    refuses a CREATE outside that prefix; after `stall_after` APPENDs it stops answering
    (and greets no one)."""

    def __init__(self, greeting=None, tls=None, namespace=None, stall_after=None):
        import threading
        self.greeting, self.tls, self.namespace, self.stall_after = greeting, tls, namespace, stall_after
        self.appends = 0
        self.boxes = {'INBOX': [], 'Sent Mail': []}
        self.sock = socket.socket()
        self.sock.bind(('127.0.0.1', 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.lock = threading.Lock()
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        import threading
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            if self.tls:  # imaps: TLS from the first byte, with (cert, key)
                import ssl
                ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
                ctx.load_cert_chain(*self.tls)
                try:
                    conn = ctx.wrap_socket(conn, server_side=True)
                except (OSError, ssl.SSLError):
                    conn.close()
                    continue
            threading.Thread(target=self.session, args=(conn,), daemon=True).start()

    def session(self, conn):
        import base64
        import re
        f = conn.makefile('rb')
        say = lambda text: conn.sendall(text.encode() if isinstance(text, str) else text)  # noqa: E731
        if self.greeting is not None:
            say(self.greeting)
            time.sleep(5)
            conn.close()
            return
        stalled = lambda: self.stall_after is not None and self.appends >= self.stall_after  # noqa: E731
        if stalled():
            while f.readline():
                pass
            conn.close()
            return
        caps = 'IMAP4rev1 AUTH=PLAIN' + (' NAMESPACE' if self.namespace is not None else '')
        say('* OK [CAPABILITY %s] scripted\r\n' % caps)
        selected = None
        try:
            while True:
                line = f.readline()
                if not line:
                    return
                if stalled():
                    continue
                tag, _, rest = line.decode().rstrip('\r\n').partition(' ')
                verb = rest.split(' ')[0].upper()
                if verb == 'CAPABILITY':
                    say('* CAPABILITY %s\r\n%s OK done\r\n' % (caps, tag))
                elif verb == 'NAMESPACE' and self.namespace is not None:
                    say('* NAMESPACE (("%s" ".")) NIL NIL\r\n%s OK done\r\n' % (self.namespace, tag))
                elif verb == 'CREATE' and self.namespace and not json.loads(rest[7:]).startswith(self.namespace):
                    say('%s NO Permission denied\r\n' % tag)
                elif verb == 'AUTHENTICATE':
                    say('+ \r\n')
                    user = base64.b64decode(f.readline().strip()).split(b'\0')
                    say('%s %s\r\n' % (tag, 'OK in' if user[1:] == [b'u', b'p'] else 'NO [AUTHENTICATIONFAILED] no'))
                elif verb == 'LIST' and rest.endswith('""'):
                    say('* LIST (\\Noselect) "." ""\r\n%s OK done\r\n' % tag)
                elif verb == 'LIST':
                    with self.lock:
                        for name in self.boxes:
                            attrs = '\\Sent' if name == 'Sent Mail' else ''
                            say('* LIST (%s) "." {%d}\r\n%s\r\n' % (attrs, len(name), name))
                    say('%s OK done\r\n' % tag)
                elif verb == 'CREATE':
                    with self.lock:
                        self.boxes.setdefault(json.loads(rest[7:]), [])
                    say('%s OK made\r\n' % tag)
                elif verb == 'APPEND':
                    m = re.match(r'APPEND "((?:[^"\\]|\\.)*)" \(([^)]*)\) "([^"]*)" \{(\d+)\}$', rest)
                    say('+ go on\r\n')
                    body = f.read(int(m.group(4)))
                    f.readline()
                    with self.lock:
                        self.boxes[m.group(1)].append((m.group(2), m.group(3), body))
                        self.appends += 1
                    if not stalled():
                        say('%s OK appended\r\n' % tag)
                elif verb == 'STATUS':
                    name = json.loads(rest[7:rest.rindex(' (')])
                    say('* STATUS "%s" (UIDVALIDITY 7)\r\n%s OK done\r\n' % (name, tag) if name in self.boxes
                        else '%s NO [NONEXISTENT] no such mailbox\r\n' % tag)
                elif verb == 'EXAMINE':
                    selected = json.loads(rest[8:])
                    say('* OK [UIDVALIDITY 7] ok\r\n%s OK [READ-ONLY] done\r\n' % tag)
                elif rest.upper().startswith('UID SEARCH'):
                    m = re.search(r'LARGER (\d+) SMALLER (\d+)(?: HEADER Message-ID "([^"]*)")?', rest)
                    uids = []
                    with self.lock:
                        for uid, (fl, date, body) in enumerate(self.boxes.get(selected, []), 1):
                            ids = re.findall(rb'(?im)^Message-ID: *(\S+)', body.split(b'\r\n\r\n')[0])
                            if int(m.group(1)) < len(body) < int(m.group(2)) and (
                                    m.group(3) is None or [m.group(3).encode()] == ids[:1]):
                                uids.append(str(uid))
                    say('* SEARCH %s\r\n%s OK done\r\n' % (' '.join(uids), tag))
                elif rest.upper().startswith('UID FETCH'):
                    uid = int(rest.split(' ')[2])
                    with self.lock:
                        body = self.boxes[selected][uid - 1][2]
                    say(b'* %d FETCH (UID %d BODY[] {%d}\r\n' % (uid, uid, len(body)) + body +
                        b')\r\n' + tag.encode() + b' OK done\r\n')
                elif verb == 'LOGOUT':
                    say('* BYE bye\r\n%s OK done\r\n' % tag)
                    return
                else:
                    say('%s BAD what\r\n' % tag)
        except (OSError, AttributeError, KeyError, ValueError) as e:
            print('scripted server:', repr(e))
        finally:
            conn.close()


def test_scripted_server(tmp):
    store = build_store(tmp, 'scripted', [
        {'name': 'Inbox', 'class': 'IPF.Note', 'messages': [
            note('with an id', read=True, props=message_id(7)), note('without an id')]},
        {'name': 'Sent Items', 'class': 'IPF.Note', 'messages': [note('sent', read=True, props=message_id(8))]},
        {'name': 'v1.2', 'class': 'IPF.Note', 'messages': [note('dot in its folder name')]}])
    server = ScriptedServer()
    state = os.path.join(tmp, 'state-scripted')
    r = upload(store, server.port, state, '--jobs', '2')
    check(r.returncode == 0, 'scripted server: exit 0 (%d: %s)' % (r.returncode, r.stderr.decode()))
    counts = {from_mutf7(box): len(ms) for box, ms in server.boxes.items() if ms}
    check(counts == {'INBOX': 2, 'Sent Mail': 1, 'v1\u2024' '2': 1},
          'scripted server: each message once, Sent Items in its \\Sent, a folder v1.2 one folder '
          'under "." (%s)' % counts)
    check(all(fl in ('\\Seen', '') and date.endswith('+0000') for ms in server.boxes.values()
              for fl, date, body in ms), 'scripted server: flags and a date-time with each APPEND')
    with open(os.path.join(state, 'imap-uploads.jsonl')) as f:
        uids = [json.loads(x) for x in f if '"uid"' in x]
    check(sorted(u['uid'] for u in uids) == [1, 1, 1, 2] and all(u['uidvalidity'] == 7 for u in uids),
          'scripted server: without APPENDUID each UID is found by searching (and its bytes '
          'fetched): %s' % uids)
    r = upload(store, server.port, state, '--resume')
    check(r.returncode == 0 and b'0 messages appended' in r.stderr,
          'scripted server: --resume appends nothing (%s)' % r.stderr.decode())

    # NAMESPACE: the folders but INBOX (and the special-use ones) below the personal prefix.
    spaced = ScriptedServer(namespace='INBOX.')
    r = upload(store, spaced.port, os.path.join(tmp, 'state-namespace'))
    counts = {from_mutf7(box): len(ms) for box, ms in spaced.boxes.items() if ms}
    check(r.returncode == 0 and counts == {'INBOX': 2, 'Sent Mail': 1, 'INBOX.v1\u2024' '2': 1},
          'a server whose folders live below INBOX.: the store\'s go there (%d: %s; %s)'
          % (r.returncode, r.stderr.decode()[-300:], counts))

    # A server that stops answering mid-run: the tries are the run's, not each message's.
    many = build_store(tmp, 'stalling', [{'name': 'Inbox', 'class': 'IPF.Note', 'messages': [
        note('message %d' % k) for k in range(30)]}])
    stalling = ScriptedServer(stall_after=3)
    started = time.time()
    try:
        r = upload(many, stalling.port, os.path.join(tmp, 'state-stalling'), '--jobs', '1', '--timeout', '1',
                   timeout=90)
        rc, err = r.returncode, r.stderr.decode()
    except subprocess.TimeoutExpired:
        rc, err = None, 'still running'
    secs = time.time() - started
    check(rc not in (0, None) and secs < 40 and 'given up' in err,
          'a server that stalls mid-run: the run gives up within its tries (%s after %.0f s: %s)'
          % (rc, secs, err[-300:]))

    for what, greeting, said in (('a line of 2 MiB', b'* OK ' + b'x' * (2 << 20), b'a line too long'),
                                 ('a literal of 4 GiB', b'* OK {4294967295}\r\n', b'a literal too large'),
                                 ('no greeting at all', b'', b'did not answer within 2 seconds')):
        hostile = ScriptedServer(greeting)
        r = upload(store, hostile.port, os.path.join(tmp, 'state-hostile'), '--timeout', '2')
        check(r.returncode == 1 and said in r.stderr, 'a server that sends %s: exit 1, %s (%d: %s)'
              % (what, said.decode(), r.returncode, r.stderr.decode()[-300:]))


def test_starttls(tmp):
    store = build_store(tmp, 'tls', [{'name': 'Inbox', 'class': 'IPF.Note', 'messages': [note('over TLS')]}])
    with Dovecot(os.path.join(tmp, 'dovecot-tls'), tls=True) as d:
        r = upload(store, d.port, os.path.join(tmp, 'state-tls1'))
        check(r.returncode == 1 and b'not trusted' in r.stderr,
              'a certificate of the test\'s own is refused without --ca-file (%d: %s)'
              % (r.returncode, r.stderr.decode()))
        r = upload(store, d.port, os.path.join(tmp, 'state-tls2'), '--ca-file', d.cert, '--require-tls')
        check(r.returncode == 0, 'STARTTLS with --ca-file: exit 0 (%d: %s)' % (r.returncode, r.stderr.decode()))
        check(len(d.contents().get('INBOX', [])) == 1, 'STARTTLS: the message is in INBOX')
        implicit = ScriptedServer(tls=(d.cert, d.key))
        r = upload(store, implicit.port, os.path.join(tmp, 'state-tls3'), scheme='imaps')
        check(r.returncode == 1 and b'not trusted' in r.stderr, 'imaps: refused without --ca-file (%d)' % r.returncode)
        r = upload(store, implicit.port, os.path.join(tmp, 'state-tls4'), '--ca-file', d.cert, scheme='imaps')
        check(r.returncode == 0 and len(implicit.boxes['INBOX']) == 1,
              'imaps: TLS from the first byte with --ca-file (%d: %s)' % (r.returncode, r.stderr.decode()))


def test_samples(tmp):
    """Each sample's messages on the server as its Maildir export has them (bytes, flags,
    internal date), the same number in each mailbox."""
    for name, _ in DEFAULT_SAMPLES:
        store = os.path.join(SAMPLES, name)
        if not os.path.exists(store):
            continue
        work = os.path.join(tmp, 'sample-' + name)
        started = time.time()
        os.makedirs(work)
        expected = maildir_export(store, os.path.join(work, 'maildir'))
        with Dovecot(os.path.join(work, 'dovecot')) as d:
            r = upload(store, d.port, os.path.join(work, 'state'), '--jobs', '4')
            check(r.returncode == 0, '%s: exit 0 (%d: %s)' % (name, r.returncode, r.stderr.decode()[-2000:]))
            got = d.contents()
        # An item without a delivery, submit or modification time is dated when written,
        # on either side.
        when = lambda t: 'now' if t >= started - 5 else t  # noqa: E731
        have = sorted((tuple(sorted(fl)), str(when(t)), b) for ms in got.values() for fl, t, b in ms)
        want = sorted((tuple(sorted(fl)), str(when(t)), b) for f, fl, t, b in expected)
        check(len(have) == len(want), '%s: %d messages on the server, %d in the Maildir export'
              % (name, len(have), len(want)))
        check(have == want, '%s: the messages, flags and dates are the Maildir export\'s' % name)
        per_export = sorted(collections.Counter(f for f, *_ in expected).values())
        per_server = sorted(len(ms) for ms in got.values() if ms)
        check(per_export == per_server, '%s: as many messages in each mailbox as in each Maildir folder'
              % name)


def main():
    if DOVECOT is None or OPENSSL is None:
        print('dovecot or openssl is not installed: skipped')
        return 77
    tmp = tempfile.mkdtemp(prefix='pstfilter-upload-')
    os.chmod(tmp, 0o755)  # Dovecot's own users read their configuration there
    finished = False
    try:
        for test in (test_upload, test_refused_and_stalled, test_scripted_server, test_kill_and_resume,
                     test_starttls, test_samples):
            test(tmp)
        finished = True
    finally:
        if finished and not failures:
            shutil.rmtree(tmp, ignore_errors=True)
        else:
            print('kept', tmp)
    print('%d failure(s)' % len(failures))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
