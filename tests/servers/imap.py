"""Reading a server back: its folders and each message's flags, internal date and bytes
(imaplib), and a real client's copy of it (mbsync, from isync, into a Maildir)."""
import base64
import datetime
import imaplib
import os
import re
import shutil
import ssl
import subprocess
import time

LIST_LINE = re.compile(r'^\((?P<attrs>[^)]*)\) (?:"(?P<sep>(?:[^"\\]|\\.)*)"|NIL) (?P<name>.*)$')


def from_mutf7(name):
    """An IMAP mailbox name (RFC 3501 5.1.3 modified UTF-7) as text."""
    out, at = [], 0
    while at < len(name):
        amp = name.find('&', at)
        if amp < 0:
            out.append(name[at:])
            break
        out.append(name[at:amp])
        end = name.index('-', amp)
        chunk = name[amp + 1:end]
        if not chunk:
            out.append('&')
        else:
            b = chunk.replace(',', '/')
            out.append(base64.b64decode(b + '=' * (-len(b) % 4)).decode('utf-16-be'))
        at = end + 1
    return ''.join(out)


def to_mutf7(text):
    out, run = [], []

    def flush():
        if run:
            b = base64.b64encode(''.join(run).encode('utf-16-be')).decode().rstrip('=').replace('/', ',')
            out.append('&' + b + '-')
            run.clear()
    for c in text:
        if 0x20 <= ord(c) <= 0x7E:
            flush()
            out.append('&-' if c == '&' else c)
        else:
            run.append(c)
    flush()
    return ''.join(out)


def quoted(name):
    return '"' + name.replace('\\', '\\\\').replace('"', '\\"') + '"'


def connect(port, user='u', password='p', tls=None, ca=None):
    """A logged-in imaplib connection; tls None, 'starttls' or 'imaps'."""
    ctx = ssl.create_default_context(cafile=ca) if tls else None
    m = imaplib.IMAP4_SSL('127.0.0.1', port, ssl_context=ctx) if tls == 'imaps' else imaplib.IMAP4('127.0.0.1', port)
    if tls == 'starttls':
        m.starttls(ctx)
    m.login(user, password)
    return m


def folders(m):
    """[(name as text, attributes, separator)] of LIST "" "*"."""
    typ, lines = m.list('""', '*')
    out = []
    for raw in lines or []:
        if raw is None:
            continue
        if isinstance(raw, tuple):  # a name sent as a literal
            head, lit = raw
            raw = head.decode().rsplit('{', 1)[0].encode() + b'"' + lit.replace(b'\\', b'\\\\').replace(b'"', b'\\"') + b'"'
        mt = LIST_LINE.match(raw.decode('utf-8', 'replace'))
        if not mt:
            continue
        name = mt.group('name')
        if name.startswith('"'):
            name = re.sub(r'\\(.)', r'\1', name[1:-1])
        sep = re.sub(r'\\(.)', r'\1', mt.group('sep') or '')
        out.append((from_mutf7(name), set(mt.group('attrs').split()), sep))
    return out


FETCH_HEAD = re.compile(rb'UID (\d+)|FLAGS \(([^)]*)\)|INTERNALDATE "([^"]+)"')


def messages(m, name):
    """[{uid, flags, internaldate (aware datetime), data}] of the folder, by UID; None when
    it cannot be selected."""
    typ, data = m.select(quoted(to_mutf7(name)), readonly=True)
    if typ != 'OK':
        return None
    if int(data[0] or 0) == 0:
        return []
    typ, data = m.uid('FETCH', '1:*', '(UID FLAGS INTERNALDATE BODY.PEEK[])')
    out = []
    for part in data:
        if not isinstance(part, tuple):
            continue
        fields = {}
        for mt in FETCH_HEAD.finditer(part[0]):
            if mt.group(1):
                fields['uid'] = int(mt.group(1))
            elif mt.group(2) is not None:
                fields['flags'] = set(mt.group(2).decode().split()) - {'\\Recent'}
            else:
                fields['internaldate'] = datetime.datetime.strptime(mt.group(3).decode(), '%d-%b-%Y %H:%M:%S %z')
        fields['data'] = part[1]
        out.append(fields)
    return sorted(out, key=lambda x: x['uid'])


def mailbox_contents(port, **login):
    """{folder: [message...]} of every selectable folder."""
    m = connect(port, **login)
    try:
        return {name: messages(m, name) for name, attrs, _ in folders(m)
                if '\\Noselect' not in attrs and '\\NonExistent' not in attrs}
    finally:
        m.logout()


MBSYNC = shutil.which('mbsync')


def mbsync(port, into, user='u', password='p', push_from=None, timeout=600):
    """mbsync (isync) pulling every folder of the server into the Maildir tree `into`
    (SubFolders Verbatim: a folder A/B is into/A/B, INBOX into/INBOX), or, with push_from,
    pushing a tree of `extract --format maildir` (its Inbox the folder itself) to the
    server (folders created, nothing pulled; `into` holds mbsync's configuration);
    returns (exit status, seconds, stderr).  mbsync 1.4 sends folder names as they stand
    (no modified UTF-7: a non-ASCII name is refused) and adds an X-TUID header to what
    it pushes."""
    os.makedirs(into, exist_ok=True)
    conf = os.path.join(into, 'mbsyncrc') if push_from else into.rstrip('/') + '.mbsyncrc'
    local = push_from or into
    with open(conf, 'w') as f:
        f.write('\n'.join([
            'IMAPAccount a', 'Host 127.0.0.1', 'Port %d' % port, 'User %s' % user,
            'Pass "%s"' % password, 'SSLType None', 'AuthMechs LOGIN PLAIN', 'Timeout 120', '',
            'IMAPStore far', 'Account a', '',
            'MaildirStore near', 'Path %s/' % local.rstrip('/'), 'Inbox %s' % (push_from.rstrip('/') if push_from else into.rstrip('/') + '/INBOX'),
            'SubFolders Verbatim', '',
            'Channel c', 'Far :far:', 'Near :near:', 'Patterns *',
            'Create %s' % ('Far' if push_from else 'Near'), 'Sync %s' % ('Push' if push_from else 'Pull'),
            'SyncState *', 'CopyArrivalDate yes', '']))
    os.chmod(conf, 0o600)
    start = time.time()
    r = subprocess.run([MBSYNC, '-c', conf, '-a', '-q'], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       text=True, timeout=timeout)
    return r.returncode, time.time() - start, r.stderr


def total(port, **login):
    """How many messages the server holds in all (LIST and STATUS), or None when it cannot
    be asked."""
    try:
        m = connect(port, **login)
    except (OSError, imaplib.IMAP4.error):
        return None
    try:
        n = 0
        for name, attrs, _ in folders(m):
            if '\\Noselect' in attrs or '\\NonExistent' in attrs:
                continue
            typ, data = m.status(quoted(to_mutf7(name)), '(MESSAGES)')
            mt = re.search(rb'MESSAGES (\d+)', data[0] or b'') if typ == 'OK' else None
            n += int(mt.group(1)) if mt else 0
        m.logout()
        return n
    except (OSError, imaplib.IMAP4.error):
        return None
