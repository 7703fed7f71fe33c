#!/usr/bin/python3
"""pstfilter upload --to imap:// against real servers, and its faults.

A built store (every Maildir flag; Inbox subfolders; folder names holding '/', '.' and
non-ASCII letters; Sent Items, Deleted Items, Drafts and Junk E-mail; a folder "Forbidden"
with a subfolder; a bulk folder of 300 messages) is uploaded and the server read back
with imaplib: each mail item once in its folder, with the flags of its Maildir name and
its delivery time as INTERNALDATE (servers/upload.py's judge), the server's password in
no output and no file of the state.

Servers: Dovecot with '/' (LAYOUT=fs) and SPECIAL-USE folders, Dovecot Maildir++ ('.')
over STARTTLS and over implicit TLS with --ca-file, Cyrus with '.' and with '/'; each
then uploaded again with --resume, which adds nothing.

Faults: a wrong password (exit 4, nothing appended); a self-signed certificate refused
unless --ca-file names it; --require-tls against a server without STARTTLS; a CREATE the
server refuses (that folder's items fail with the server's words, the rest go on); a
quota that fills (then lifted, --resume uploads the rest); a connection cut once (the
retry carries on); a server that stalls (with --timeout 5 the run ends within 120 s;
--resume once it answers); the server stopped and started again mid-upload; SIGKILL of
the tool at several moments, each followed by --resume, on Dovecot and on Cyrus (its
folders beside INBOX there): every item once, none twice.

usage: test_upload_faults.py PSTFILTER PSTSTORE
Exit 77 when `pstfilter upload` is not built or no server can run here.
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from servers import imap  # noqa: E402
from servers.common import Unavailable  # noqa: E402
from servers.cyrus import Cyrus  # noqa: E402
from servers.dovecot import SPECIAL_USE, Dovecot  # noqa: E402
from servers.proxy import Proxy  # noqa: E402
from servers.tls import Certificates  # noqa: E402
from servers.upload import Uploader, judge, maildir_export, upload_help  # noqa: E402

PSTFILTER, PSTSTORE = sys.argv[1], sys.argv[2]
PASSWORD = 'Pw-of-the-server-4417'
PASSWORD_EXIT = 4
BULK = 300

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print('FAIL:', what)
    return ok


_said = [0]


def said(text):
    """The line of a scenario that ended: ok, or failed when a check failed since the last."""
    print(('ok ' if len(failures) == _said[0] else 'failed: ') + text)
    _said[0] = len(failures)


def note(subject, n=0, **extra):
    m = {'class': 'IPM.Note', 'subject': subject, 'from': 'Alice Archer', 'fromEmail': 'alice@example.com',
         'recipients': [{'name': 'Bob Baker', 'email': 'bob@example.com'}],
         'submitted': '2024-03-01T09:%02d:00Z' % (n % 60), 'delivered': '2024-03-%02dT10:%02d:05Z' % (1 + n % 28, n % 60),
         'body': 'Hello %s.\r\n' % subject}
    mid = {'tag': '0x1035001F', 'value': '<%s.%d@example.com>' % (subject.replace(' ', '-'), n)}
    m['props'] = [mid] + extra.pop('props', [])
    m.update(extra)
    return m


def built_store(tmp):
    i4 = lambda tag, v: {'tag': tag, 'value': v}
    folder = lambda name, msgs, sub=(): {'name': name, 'class': 'IPF.Note', 'messages': msgs, 'folders': list(sub)}
    inbox = [note('unread', 1, read=False), note('read', 2, read=True),
             note('flagged', 3, read=True, props=[i4('0x10900003', 2)]),
             note('replied', 4, read=True, props=[i4('0x10810003', 102)]),
             note('forwarded', 5, props=[i4('0x10810003', 104)]),
             note('all flags', 6, read=True, props=[i4('0x10900003', 2), i4('0x10810003', 102)]),
             note('undated', 7, delivered=None)]
    desc = {'variant': 'unicode', 'encoding': 'permute', 'displayName': 'Upload test', 'folders': [
        folder('Inbox', inbox, [folder('Sub', [note('in sub', 10 + k, read=True) for k in range(3)])]),
        folder('Q1/Q2', [note('slash', 20), note('slash two', 21)]),
        folder('Dots.In.Name', [note('dots', 22)]),
        folder('Caf\u00e9 \u00fc \u65e5\u672c', [note('unicode name', 23)]),
        folder('Sent Items', [note('sent %d' % k, 30 + k, read=True) for k in range(3)]),
        folder('Deleted Items', [note('deleted', 35, read=True)]),
        folder('Drafts', [note('a draft', 36, flags=9, submitted=None, delivered=None)]),
        folder('Junk E-mail', [note('junk', 37)]),
        folder('Forbidden', [note('forbidden parent', 40)], [folder('Child', [note('forbidden child', 41 + k)
                                                                              for k in range(2)])]),
        folder('Bulk', [note('bulk %d' % k, 100 + k, read=k % 2 == 0, body='line of text %d\r\n' % k * 40)
                        for k in range(BULK)]),
    ]}
    for f in desc['folders']:
        for m in f['messages'] + [x for s in f['folders'] for x in s['messages']]:
            for k in ('submitted', 'delivered'):
                if m.get(k) is None:
                    m.pop(k, None)
    path = os.path.join(tmp, 'upload.pst')
    with open(os.path.join(tmp, 'upload.json'), 'w') as f:
        json.dump(desc, f)
    subprocess.run([PSTSTORE, 'build', os.path.join(tmp, 'upload.json'), path], check=True, stdout=subprocess.DEVNULL)
    return path


class Case:
    """One store, its Maildir export, and the uploads of one test."""

    def __init__(self, tmp, store):
        self.tmp, self.store = tmp, store
        self.items, rc, err = maildir_export(PSTFILTER, store, os.path.join(tmp, 'maildir'))
        check(rc == 0 and self.items, 'the Maildir export: exit %d %s' % (rc, err[-300:]))
        self.up = Uploader(PSTFILTER, os.path.join(tmp, 'work'), PASSWORD)
        self.n = 0

    def state(self, name):
        return os.path.join(self.tmp, 'state-' + name)

    def run(self, url, state, extra=(), timeout=600):
        return self.up.run(self.store, url, state, extra, timeout)

    def judged(self, what, server, port=None, special=None, prefix='', **login):
        contents = imap.mailbox_contents(port or server.port, user='u', password=PASSWORD, **login)
        problems, counts = judge(contents, self.items, server.separator, special, prefix)
        for p in problems[:12]:
            check(False, '%s: %s' % (what, p))
        if len(problems) > 12:
            check(False, '%s: %d problems more' % (what, len(problems) - 12))
        return counts

    def secret_kept(self, what, output, state):
        check(PASSWORD not in output, '%s: the server password is in the output' % what)
        for dp, dns, fns in os.walk(state):
            for fn in fns:
                with open(os.path.join(dp, fn), 'rb') as f:
                    check(PASSWORD.encode() not in f.read(), '%s: the server password is in %s' % (what, fn))


def made(make, folder, what):
    """The server `make` gives for `folder`, or None (said) when it cannot run here."""
    try:
        return make(folder)
    except Unavailable as e:
        print('skipped %s: %s' % (what, e))
        return None


def url(scheme, port, prefix=''):
    return '%s://u@127.0.0.1:%d%s' % (scheme, port, prefix)


def cyrus_prefix(server):
    return 'INBOX' + server.separator


def test_servers(case, tmp, certs):
    """Every server form: the whole store, then --resume adds nothing."""
    rows = [
        # what, server, scheme, port of, extra, special, prefix of
        ('Dovecot / SPECIAL-USE', lambda f: Dovecot(f, special_use=SPECIAL_USE, password=PASSWORD), 'imap',
         lambda s: s.port, ['--jobs', '1'], SPECIAL_USE, lambda s: '', {}),
        ('Dovecot . STARTTLS', lambda f: Dovecot(f, layout='maildir++', tls=certs, password=PASSWORD), 'imap',
         lambda s: s.port, ['--jobs', '4', '--ca-file', certs.ca, '--require-tls'], None, lambda s: '',
         {'tls': 'starttls', 'ca': certs.ca}),
        ('Dovecot implicit TLS', lambda f: Dovecot(f, tls=certs, password=PASSWORD), 'imaps',
         lambda s: s.tls_port, ['--ca-file', certs.ca], None, lambda s: '', {'tls': 'imaps', 'ca': certs.ca}),
        ('Cyrus .', lambda f: Cyrus(f, password=PASSWORD), 'imap', lambda s: s.port, ['--jobs', '2'], None,
         cyrus_prefix, {}),
        ('Cyrus /', lambda f: Cyrus(f, unixhierarchysep=True, password=PASSWORD), 'imap', lambda s: s.port,
         ['--jobs', '2'], None, cyrus_prefix, {}),
    ]
    for k, (what, make, scheme, port_of, extra, special, prefix_of, login) in enumerate(rows):
        server = made(make, os.path.join(tmp, 'srv%d' % k), what)
        if server is None:
            continue
        with server:
            state = case.state('srv%d' % k)
            started = time.time()
            rc, out = case.run(url(scheme, port_of(server)), state, extra)
            secs = time.time() - started
            check(rc == 0, '%s: exit %d: %s' % (what, rc, out[-600:]))
            counts = case.judged(what, server, port_of(server), special, prefix_of(server), **login)
            case.secret_kept(what, out, state)
            rc, out = case.run(url(scheme, port_of(server)), state, extra + ['--resume'])
            check(rc == 0, '%s: --resume: exit %d: %s' % (what, rc, out[-600:]))
            again = imap.total(port_of(server), user='u', password=PASSWORD, **login)
            check(again == len(case.items), '%s: --resume of a whole run: %s messages, not %d' % (
                what, again, len(case.items)))
            said('%s: %d of %d items, %d dated, %.1f s' % (what, counts['found'], len(case.items),
                                                               counts['dated'], secs))


def refused_runs(case, tmp, certs):
    """Runs that must change nothing on the server: (what, exit wanted or None for any
    failure)."""
    with Dovecot(os.path.join(tmp, 'pw'), password=PASSWORD) as d:
        case.up.set_password('not-' + PASSWORD)
        rc, out = case.run(url('imap', d.port), case.state('pw'))
        case.up.set_password(PASSWORD)
        check(rc == PASSWORD_EXIT, 'wrong password: exit %d, not %d: %s' % (rc, PASSWORD_EXIT, out[-400:]))
        check('not-' + PASSWORD not in out, 'wrong password: it is in the output')
        check(imap.total(d.port, password=PASSWORD) == 0, 'wrong password: something was appended')
        rc, out = case.run(url('imap', d.port), case.state('plain'), ['--require-tls'])
        check(rc != 0 and imap.total(d.port, password=PASSWORD) == 0,
              '--require-tls against a server without STARTTLS: exit %d, %s messages' % (
                  rc, imap.total(d.port, password=PASSWORD)))
    with Dovecot(os.path.join(tmp, 'self'), tls=certs, self_signed=True, password=PASSWORD) as d:
        login = {'password': PASSWORD, 'tls': 'imaps', 'ca': certs.self_cert}
        rc, out = case.run(url('imaps', d.tls_port), case.state('self'))
        check(rc != 0 and imap.total(d.tls_port, **login) == 0,
              'a self-signed certificate without --ca-file: exit %d, %s messages' % (rc, imap.total(d.tls_port, **login)))
        rc, out = case.run(url('imaps', d.tls_port), case.state('self-ca'), ['--ca-file', certs.self_cert])
        check(rc == 0, 'the self-signed certificate named by --ca-file: exit %d: %s' % (rc, out[-400:]))
        case.judged('self-signed with --ca-file', d, d.tls_port, tls='imaps', ca=certs.self_cert)
    said('wrong password, --require-tls, self-signed certificate')


def test_refused_create(case, tmp):
    with Dovecot(os.path.join(tmp, 'acl'), refuse_create_under=['Forbidden'], password=PASSWORD) as d:
        rc, out = case.run(url('imap', d.port), case.state('acl'))
        check(rc != 0, 'refused CREATE: exit 0')
        check('Permission denied' in out or 'NOPERM' in out,
              'refused CREATE: the server\'s words are not told: %s' % out[-600:])
        child = {k: v for k, v in case.items.items() if v['parts'] == ['Forbidden', 'Child']}
        rest = {k: v for k, v in case.items.items() if k not in child}
        contents = imap.mailbox_contents(d.port, password=PASSWORD)
        problems, counts = judge(contents, rest, d.separator)
        for p in problems[:10]:
            check(False, 'refused CREATE: the other items: %s' % p)
        said('refused CREATE: %d items failed alone, %d uploaded' % (len(child), counts['found']))


def wait_for(port, at_least, proc, seconds=120, **login):
    """Until the server holds `at_least` messages or `proc` ends; the count seen."""
    deadline = time.time() + seconds
    n = 0
    while time.time() < deadline and proc.poll() is None:
        n = imap.total(port, password=PASSWORD, **login) or n
        if n >= at_least:
            break
        time.sleep(0.02)
    return n


def ended(proc, what, seconds=300):
    """The exit status of `proc`, killed (a failure) when it runs past `seconds`."""
    try:
        return proc.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        proc.kill()
        check(False, '%s: the upload still runs after %d s' % (what, seconds))
        return proc.wait()


def test_quota(case, tmp):
    size = sum(len(v['data']) for v in case.items.values())
    folder = os.path.join(tmp, 'quota')
    with Dovecot(folder, quota_bytes=size // 2, password=PASSWORD) as d:
        port = d.port
        rc, out = case.run(url('imap', d.port), case.state('quota'), ['--jobs', '2'])
        held = imap.total(d.port, password=PASSWORD)
        check(rc != 0 and 0 < held < len(case.items), 'quota: exit %d with %s of %d on the server' % (
            rc, held, len(case.items)))
        check('quota' in out.lower(), 'quota: the server\'s words are not told: %s' % out[-400:])
    with Dovecot(folder, password=PASSWORD, port=port) as d:  # the quota lifted, the mail kept
        rc, out = case.run(url('imap', d.port), case.state('quota'), ['--jobs', '2', '--resume'])
        check(rc == 0, 'quota lifted, --resume: exit %d: %s' % (rc, out[-400:]))
        case.judged('quota lifted, --resume', d)
    said('quota: %s of %d before it was lifted' % (held, len(case.items)))


def test_connection_faults(case, tmp, timeout_args):
    with Dovecot(os.path.join(tmp, 'cut'), password=PASSWORD) as d:
        with Proxy(d.port, drop_after=30000, times=1) as p:
            rc, out = case.run(url('imap', p.port), case.state('cut'), ['--jobs', '1'])
            check(rc == 0, 'a connection cut once: exit %d (no retry?): %s' % (rc, out[-400:]))
            check(p.connections >= 2, 'a connection cut once: %d connections' % p.connections)
            if rc != 0:
                case.run(url('imap', p.port), case.state('cut'), ['--jobs', '1', '--resume'])
            case.judged('a connection cut once', d)
    said('a connection cut once')

    with Dovecot(os.path.join(tmp, 'stall'), password=PASSWORD) as d:
        with Proxy(d.port) as p:
            proc = case.up.start(case.store, url('imap', p.port), case.state('stall'), ['--jobs', '2'] + timeout_args)
            started = time.time()
            n = wait_for(d.port, 40, proc)
            p.stall()
            rc = ended(proc, 'a stalling server (%d messages before the stall)' % n, 120)
            secs = time.time() - started
            check(rc != 0 or n >= len(case.items), 'a stalling server: exit 0 with %d messages' % n)
            p.release()
            rc2, out = case.run(url('imap', p.port), case.state('stall'), ['--jobs', '2', '--resume'] + timeout_args)
            check(rc2 == 0, 'after the stall, --resume: exit %d: %s' % (rc2, out[-400:]))
            case.judged('after the stall, --resume', d)
    said('a stalling server: the run ended after %.0f s (exit %d), %d messages before the stall' % (secs, rc, n))

    folder = os.path.join(tmp, 'restart')
    d = Dovecot(folder, password=PASSWORD).start()
    try:
        proc = case.up.start(case.store, url('imap', d.port), case.state('restart'), ['--jobs', '2'] + timeout_args)
        n = wait_for(d.port, 60, proc)
        d.stop()
        time.sleep(2)
        d.start()
        rc = ended(proc, 'the server restarted')
        rc2, out = case.run(url('imap', d.port), case.state('restart'), ['--jobs', '2', '--resume'])
        check(rc2 == 0, 'the server restarted, --resume: exit %d: %s' % (rc2, out[-400:]))
        case.judged('the server restarted, --resume', d)
    finally:
        d.stop()
    said('the server stopped at %d messages and started again (exit %d), --resume' % (n, rc))


def test_kills(case, tmp, make, what, prefix_of=lambda s: ''):
    """SIGKILL once the server holds k messages (0: at once), then --resume."""
    for k in (0, 1, BULK // 2, len(case.items) - 5):
        server = made(make, os.path.join(tmp, '%s-kill%d' % (what, k)), what)
        if server is None:
            return
        with server:
            state = case.state('%s-kill%d' % (what, k))
            proc = case.up.start(case.store, url('imap', server.port), state, ['--jobs', '3'])
            n = wait_for(server.port, k, proc) if k else (time.sleep(0.05) or 0)
            proc.send_signal(signal.SIGKILL)
            proc.wait()
            rc, out = case.run(url('imap', server.port), state, ['--jobs', '3', '--resume'])
            check(rc == 0, '%s: killed at %d messages, --resume: exit %d: %s' % (what, n, rc, out[-400:]))
            case.judged('%s: killed at %d messages, --resume' % (what, n), server, prefix=prefix_of(server))
        said('%s: SIGKILL at %d messages (asked %d), --resume' % (what, n, k))


def main():
    if upload_help(PSTFILTER) is None:
        print('SKIP: pstfilter upload is not built')
        return 77
    tmp = tempfile.mkdtemp(prefix='pstfilter-upload-')
    try:
        try:
            certs = Certificates(os.path.join(tmp, 'certs'))
            Dovecot(os.path.join(tmp, 'probe'))
        except Unavailable as e:
            print('SKIP:', e)
            return 77
        case = Case(tmp, built_store(tmp))
        if failures:
            return 1
        help_text = upload_help(PSTFILTER)
        timeout_args = ['--timeout', '5'] if '--timeout' in help_text else []
        test_servers(case, tmp, certs)
        refused_runs(case, tmp, certs)
        test_refused_create(case, tmp)
        test_quota(case, tmp)
        test_connection_faults(case, tmp, timeout_args)
        test_kills(case, tmp, lambda f: Dovecot(f, password=PASSWORD), 'Dovecot')
        # Folders beside INBOX (altnamespace), so that every folder is made on any uploader.
        test_kills(case, tmp, lambda f: Cyrus(f, password=PASSWORD, altnamespace=True), 'Cyrus')
    finally:
        if os.environ.get('UPLOAD_KEEP'):
            print('kept', tmp)
        else:
            shutil.rmtree(tmp, ignore_errors=True)
    if failures:
        print('%d failures' % len(failures))
        return 1
    print('ok')
    return 0


if __name__ == '__main__':
    sys.exit(main())
