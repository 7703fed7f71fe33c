#!/usr/bin/python3
"""The servers the upload is tested against do what the upload's tests take them to do.

Each row below starts one server of tests/servers (on free loopback ports, in a
temporary folder, stopped by pid) and checks it with imaplib, as a client that knows
nothing of pstfilter: the hierarchy separator it announces ('/' for Dovecot's LAYOUT=fs,
'.' for Maildir++ and Cyrus's default, '/' for Cyrus with unixhierarchysep); STARTTLS
offered only with TLS, the CA's certificate accepted on STARTTLS and implicit TLS, the
self-signed one refused by a verifying client; the quota refusing an APPEND with
[OVERQUOTA]; the refused CREATE; the SPECIAL-USE folders at login; the mail kept across
a stop and a start; Cyrus refusing a top-level CREATE.  The proxy stalls (a client's
read times out, the next connection passes) and cuts after N bytes.  mbsync pulls a
folder back with its flags and its internal date.

usage: test_servers.py          exit 77 when neither Dovecot nor Cyrus can run here
"""
import datetime
import imaplib
import os
import shutil
import socket
import ssl
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from servers import imap  # noqa: E402
from servers.common import Unavailable  # noqa: E402
from servers.cyrus import Cyrus  # noqa: E402
from servers.dovecot import SPECIAL_USE, Dovecot  # noqa: E402
from servers.proxy import Proxy  # noqa: E402
from servers.tls import Certificates  # noqa: E402

failures = []
skipped = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print('FAIL:', what)


DATE = '"01-Feb-2024 10:00:00 +0000"'
MESSAGE = b'From: a@example.com\r\nSubject: harness\r\nMessage-ID: <h@example.com>\r\n\r\nbody\r\n'


def try_append(m, box, size=0):
    try:
        return m.append(box, '(\\Seen $Forwarded)', DATE, MESSAGE + b'x' * size)
    except imaplib.IMAP4.error as e:
        return ('NO', [str(e).encode()])


def dovecot_rows(tmp, certs):
    # (what, server keywords, checks(server, imaplib connection))
    def separator(want):
        return lambda d, m: check(imap.folders(m)[0][2] == want, 'separator %r: %s' % (want, imap.folders(m)))

    def children_refused(d, m):
        check(m.create('Forbidden')[0] == 'OK', 'Forbidden itself made')
        typ, data = m.create('Forbidden%sChild' % d.separator)
        check(typ == 'NO' and b'NOPERM' in data[0], 'CREATE below Forbidden: %s %s' % (typ, data))
        check(m.create('Other%sChild' % d.separator)[0] == 'OK', 'CREATE elsewhere refused')

    def quota(d, m):
        results = [try_append(m, 'INBOX', 900)[0] for _ in range(6)]
        check(results[0] == 'OK' and results[-1] == 'NO', 'quota: %s' % results)
        typ, data = try_append(m, 'INBOX', 900)
        check(b'OVERQUOTA' in data[0] or b'Quota' in data[0], 'quota words: %s' % data)

    def special_use(d, m):
        got = {name: attrs for name, attrs, _ in imap.folders(m)}
        for flag, name in SPECIAL_USE.items():
            check(flag in got.get(name, ()), 'special-use %s %s: %s' % (flag, name, got))

    def no_starttls(d, m):
        check('STARTTLS' not in m.capabilities, 'a plain server offers STARTTLS')

    return [
        ('Dovecot LAYOUT=fs', {}, [separator('/'), no_starttls]),
        ('Dovecot Maildir++', {'layout': 'maildir++'}, [separator('.')]),
        ('Dovecot quota', {'quota_bytes': 4000}, [quota]),
        ('Dovecot refused CREATE', {'refuse_create_under': ['Forbidden']}, [children_refused]),
        ('Dovecot SPECIAL-USE', {'special_use': SPECIAL_USE}, [special_use]),
    ]


def test_dovecot(tmp):
    certs = Certificates(os.path.join(tmp, 'certs'))
    for k, (what, kw, checks) in enumerate(dovecot_rows(tmp, certs)):
        with Dovecot(os.path.join(tmp, 'd%d' % k), **kw) as d:
            m = imap.connect(d.port)
            for c in checks:
                c(d, m)
            m.logout()
        print('ok', what)

    # TLS: STARTTLS and implicit TLS with the CA; the self-signed certificate refused.
    with Dovecot(os.path.join(tmp, 'tls'), tls=certs) as d:
        m = imaplib.IMAP4('127.0.0.1', d.port)
        check('STARTTLS' in m.capabilities, 'STARTTLS not offered: %s' % (m.capabilities,))
        m.logout()
        for how, port in (('starttls', d.port), ('imaps', d.tls_port)):
            m = imap.connect(port, tls=how, ca=certs.ca)
            check(m.select('INBOX')[0] == 'OK', '%s: no INBOX' % how)
            m.logout()
        print('ok Dovecot STARTTLS and implicit TLS')
    with Dovecot(os.path.join(tmp, 'self'), tls=certs, self_signed=True) as d:
        for ca, ok in ((certs.ca, False), (certs.self_cert, True)):
            try:
                imap.connect(d.tls_port, tls='imaps', ca=ca).logout()
                got = True
            except ssl.SSLError:
                got = False
            check(got == ok, 'self-signed certificate with ca %s: accepted %s' % (os.path.basename(ca), got))
        print('ok Dovecot self-signed')

    # Mail kept across a stop and a start; mbsync pulls it back with flags and date.
    d = Dovecot(os.path.join(tmp, 'restart')).start()
    try:
        m = imap.connect(d.port)
        m.create('A/B')
        check(try_append(m, 'A/B')[0] == 'OK', 'append to A/B')
        m.logout()
        d.stop()
        d.start()
        got = imap.mailbox_contents(d.port)
        check(len(got.get('A/B') or []) == 1, 'after a restart: %s' % {k: len(v or []) for k, v in got.items()})
        msg = (got.get('A/B') or [{}])[0]
        check(msg.get('flags') == {'\\Seen', '$Forwarded'}, 'flags read back: %s' % msg.get('flags'))
        check(msg.get('internaldate') == datetime.datetime(2024, 2, 1, 10, tzinfo=datetime.timezone.utc),
              'internal date read back: %s' % msg.get('internaldate'))
        if imap.MBSYNC:
            into = os.path.join(tmp, 'pulled')
            rc, secs, err = imap.mbsync(d.port, into)
            check(rc == 0, 'mbsync: %d %s' % (rc, err))
            cur = os.path.join(into, 'A', 'B', 'cur')
            names = os.listdir(cur) if os.path.isdir(cur) else []
            check(len(names) == 1 and names[0].endswith(',PS'), 'mbsync pulled %s' % names)
            if names:
                with open(os.path.join(cur, names[0]), 'rb') as f:  # LF line ends, its X-TUID added
                    got = b''.join(l for l in f.read().splitlines(True) if not l.startswith(b'X-TUID: '))
                    check(got == MESSAGE.replace(b'\r\n', b'\n'), 'mbsync: the bytes differ: %r' % got)
                mtime = os.stat(os.path.join(cur, names[0])).st_mtime
                check(abs(mtime - msg['internaldate'].timestamp()) < 1, 'mbsync: the arrival date %s' % mtime)
            print('ok Dovecot restart, mbsync pull')
        else:
            skipped.append('mbsync (isync) is not installed')
    finally:
        d.stop()

    # The proxy: a stall leaves a client waiting (bounded by its own timeout), the next
    # connection passes; a cut ends the connection after the bytes given.
    with Dovecot(os.path.join(tmp, 'proxied')) as d:
        with Proxy(d.port, stall_after=20, times=1) as p:
            s = socket.create_connection(('127.0.0.1', p.port), timeout=1)
            first = s.recv(1000)
            try:
                more = s.recv(1000)
            except socket.timeout:
                more = None
            check(len(first) == 20 and more is None, 'stall: %r then %r' % (first, more))
            s.close()
            m = imap.connect(p.port)
            check(m.select('INBOX')[0] == 'OK', 'after the stall: the second connection')
            m.logout()
            check(p.connections == 2, 'proxy connections %d' % p.connections)
        with Proxy(d.port, drop_after=1500) as p:
            m = imap.connect(p.port)
            m.create('Cut')
            try:
                typ, _ = m.append('Cut', None, None, MESSAGE + b'x' * 2000)
                cut = typ != 'OK'
            except (imaplib.IMAP4.abort, OSError):
                cut = True
            check(cut, 'drop: an APPEND past the bytes given went through')
        print('ok proxy stall and cut')


def test_cyrus(tmp):
    for sep, unix in (('.', False), ('/', True)):
        with Cyrus(os.path.join(tmp, 'cyrus' + ('-unix' if unix else '')), unixhierarchysep=unix) as c:
            m = imap.connect(c.port)
            check(imap.folders(m)[0][2] == sep, 'Cyrus separator %r: %s' % (sep, imap.folders(m)))
            check(m.create('Top')[0] == 'NO', 'Cyrus: a top-level CREATE by a user went through')
            box = 'INBOX%sSub' % sep
            check(m.create(box)[0] == 'OK', 'Cyrus: CREATE %s' % box)
            typ, data = try_append(m, box)
            check(typ == 'OK' and b'APPENDUID' in data[0], 'Cyrus APPEND: %s %s' % (typ, data))
            m.logout()
            c.stop()
            c.start()
            got = imap.mailbox_contents(c.port)
            check(len(got.get(box) or []) == 1, 'Cyrus after a restart: %s' % {k: len(v or []) for k, v in got.items()})
        print('ok Cyrus separator %s' % sep)


def main():
    tmp = tempfile.mkdtemp(prefix='pstfilter-servers-')
    ran = 0
    try:
        for what, fn in (('Dovecot', test_dovecot), ('Cyrus', test_cyrus)):
            try:
                fn(os.path.join(tmp, what))
                ran += 1
            except Unavailable as e:
                skipped.append('%s: %s' % (what, e))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    for s in skipped:
        print('skipped:', s)
    if failures:
        print('%d failures' % len(failures))
        return 1
    return 0 if ran else 77


if __name__ == '__main__':
    sys.exit(main())
