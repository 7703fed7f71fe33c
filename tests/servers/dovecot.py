"""Dovecot (`dovecot -F`) with a configuration of its own in a temporary folder.

    with Dovecot(folder, layout='fs', tls=certs, quota_bytes=200_000, refuse_create_under=['Forbidden'],
                 special_use=SPECIAL_USE) as d:
        d.port, d.tls_port, d.user, d.password, d.separator, d.maildir

layout 'fs' is Maildir with LAYOUT=fs (separator '/'), 'maildir++' the default Maildir++
layout (separator '.'); `tls` (a tls.Certificates) turns on STARTTLS on `port` and
implicit TLS on `tls_port` (with `self_signed=True` the server shows the self-signed
certificate); `quota_bytes` a quota (the quota plugin, count backend);
`refuse_create_under` folders below which the ACL plugin refuses every CREATE (NOPERM;
the folders themselves may be made); `special_use` {flag: name} the
folders made at login with RFC 6154 attributes.  stop() / start() keep the mail, so a
test can cut the server mid-upload and bring it back; a Dovecot made again over the same
folder with `port` the old one's is the same server in another configuration.
"""
import atexit
import grp
import os
import pwd
import shutil
import subprocess
import tempfile

from .common import Server, Unavailable, free_port, reachable, wait_port

DOVECOT = shutil.which('dovecot') or ('/usr/sbin/dovecot' if os.path.exists('/usr/sbin/dovecot') else None)

# The special-use folders a server typically has, named unlike the store's own folders
# ("Sent Items", "Deleted Items", "Junk E-mail"), so a mapping shows.
SPECIAL_USE = {'\\Sent': 'Sent Messages', '\\Trash': 'Trash', '\\Drafts': 'Drafts', '\\Junk': 'Junk'}


class Dovecot(Server):
    def __init__(self, folder, layout='fs', tls=None, self_signed=False, quota_bytes=None, refuse_create_under=(),
                 special_use=None, user='u', password='p', port=None):
        if DOVECOT is None:
            raise Unavailable('dovecot is not installed (dovecot-imapd)')
        self.log_name = 'dovecot.log'
        self.folder, self.layout, self.user, self.password = folder, layout, user, password
        self.separator = '/' if layout == 'fs' else '.'
        self.port = port or free_port()
        self.tls_port = free_port() if tls else None
        self.proc = None
        root = os.getuid() == 0
        self.uid, self.gid = (65534, 65534) if root else (os.getuid(), os.getgid())
        home = os.path.join(folder, 'home')
        self.maildir = os.path.join(home, 'Maildir')
        os.makedirs(self.maildir, exist_ok=True)
        # Dovecot's sockets live here: a short path, as a socket's name is at most 107 bytes.
        run = tempfile.mkdtemp(prefix='pstfilter-dc-')
        atexit.register(shutil.rmtree, run, True)
        os.chmod(run, 0o755)
        reachable(folder)
        if root:
            for d in (home, self.maildir):
                os.chown(d, self.uid, self.gid)
        location = 'maildir:~/Maildir' + (':LAYOUT=fs' if layout == 'fs' else '')
        with open(os.path.join(folder, 'passwd'), 'w') as f:
            f.write('%s:{PLAIN}%s:%d:%d::%s::\n' % (user, password, self.uid, self.gid, home))
        me = pwd.getpwuid(os.getuid()).pw_name
        plugins = ([] if quota_bytes is None else ['quota']) + (['acl'] if refuse_create_under else [])
        conf = [
            'base_dir = %s' % run, 'state_dir = %s' % run,
            'log_path = %s/dovecot.log' % folder, 'protocols = imap', 'listen = 127.0.0.1',
            'disable_plaintext_auth = no', 'auth_mechanisms = plain login',
            'default_login_user = %s' % ('dovenull' if root else me),
            'default_internal_user = %s' % ('dovecot' if root else me),
            'default_internal_group = %s' % ('dovecot' if root else grp.getgrgid(os.getgid()).gr_name),
            'mail_location = %s' % location, 'first_valid_uid = 1', 'mail_plugins = %s' % ' '.join(plugins),
            'auth_failure_delay = 0',
            # Dovecot 2.3.19's list index can deadlock between two sessions
            # that make and fill mailboxes at once (a panic, "Resource
            # deadlock avoided"), after which LIST misses mailboxes whose
            # messages are on disk: the server's fault, not the upload's.
            'mailbox_list_index = no',
            'passdb {', '  driver = passwd-file', '  args = %s/passwd' % folder, '}',
            'userdb {', '  driver = passwd-file', '  args = %s/passwd' % folder, '}',
            'service imap-login {', '  inet_listener imap {', '    address = 127.0.0.1',
            '    port = %d' % self.port, '  }', '  inet_listener imaps {',
            '    address = 127.0.0.1', '    port = %d' % (self.tls_port or 0),
            '    ssl = yes' if tls else '', '  }', '  chroot =', '}', 'service anvil {', '  chroot =', '}']
        if tls:
            cert, key = (tls.self_cert, tls.self_key) if self_signed else (tls.cert, tls.key)
            conf += ['ssl = yes', 'ssl_cert = <%s' % cert, 'ssl_key = <%s' % key]
        else:
            conf += ['ssl = no']
        conf += ['namespace inbox {', '  inbox = yes', '  separator = %s' % self.separator]
        for flag, name in (special_use or {}).items():
            conf += ['  mailbox "%s" {' % name, '    special_use = %s' % flag, '    auto = subscribe', '  }']
        conf += ['}']
        plugin = []
        if quota_bytes is not None:
            plugin += ['quota = count:User quota', 'quota_vsizes = yes',
                       'quota_rule = *:storage=%dB' % quota_bytes]
        if refuse_create_under:
            acl = os.path.join(folder, 'acl')
            with open(acl, 'w') as f:
                for name in refuse_create_under:
                    f.write('"%s" owner lrwstipe\n' % name)  # every right but k (create children) and x
            plugin += ['acl = vfile:%s' % acl, 'acl_globals_only = yes']
        if plugin:
            conf += ['plugin {'] + ['  ' + x for x in plugin] + ['}']
        self.conf = os.path.join(folder, 'dovecot.conf')
        with open(self.conf, 'w') as f:
            f.write('\n'.join(conf) + '\n')

    def start(self):
        self.proc = subprocess.Popen([DOVECOT, '-F', '-c', self.conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, start_new_session=True)
        wait_port(self.port, self.proc, 'dovecot', log=self.log)
        return self

