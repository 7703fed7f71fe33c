"""Debian's Cyrus IMAP as an instance of its own: its configuration, spool and SASL
database in a temporary folder, its master on a free loopback port, stopped by pid.

    with Cyrus(folder, unixhierarchysep=False) as c:
        c.port, c.user, c.password, c.separator   # '.' here, '/' with unixhierarchysep=True

Cyrus differs from Dovecot where an uploader can trip: the hierarchy separator is '.'
(netnews style) unless unixhierarchysep, a user's folders live below INBOX ("INBOX.Sent":
a top-level CREATE is refused) as Debian's imapd.conf has it (altnamespace: no;
altnamespace=True puts them beside INBOX, upstream's default), and a user's mailbox must
be made by an admin, which the harness does ("user.u") before the test logs in.  Cyrus's master drops to the `cyrus`
user; it needs root to do so: as another user the instance is Unavailable.
"""
import imaplib
import os
import pwd
import shutil
import subprocess

from .common import Server, Unavailable, free_port, reachable, wait_port

BIN = '/usr/lib/cyrus/bin'
# cyrus-imapd conflicts with dovecot-imapd; scripts/install-deps unpacks its imapd here.
IMAPD_DIRS = [BIN, os.environ.get('CYRUS_IMAPD_DIR', '/opt/pstfilter-test/cyrus-imapd') + BIN]


def imapd():
    return next((os.path.join(d, 'imapd') for d in IMAPD_DIRS if os.access(os.path.join(d, 'imapd'), os.X_OK)), None)


class Cyrus(Server):
    def __init__(self, folder, unixhierarchysep=False, user='u', password='p', quota_kib=None, altnamespace=False):
        master = shutil.which('cyrmaster') or '/usr/sbin/cyrmaster'
        if not os.access(master, os.X_OK) or imapd() is None:
            raise Unavailable('Cyrus IMAP is not installed (cyrus-common, and cyrus-imapd or its imapd '
                              'unpacked by scripts/install-deps)')
        if not shutil.which('saslpasswd2'):
            raise Unavailable('saslpasswd2 is not installed (sasl2-bin)')
        if os.getuid() != 0:
            raise Unavailable('Cyrus master must start as root to become the cyrus user')
        try:
            cy = pwd.getpwnam('cyrus')
        except KeyError:
            raise Unavailable('no cyrus user (cyrus-common)')
        self.log_name = 'master.log'
        self.folder, self.user, self.password, self.quota_kib = folder, user, password, quota_kib
        self.admin, self.admin_password = 'cyrus', 'adminpw'
        self.separator = '/' if unixhierarchysep else '.'
        self.port = free_port()
        self.master, self.proc = master, None
        reachable(folder)
        conf_dir, spool = os.path.join(folder, 'config'), os.path.join(folder, 'spool')
        for d in (conf_dir, spool, os.path.join(conf_dir, 'socket'), os.path.join(conf_dir, 'proc'),
                  os.path.join(conf_dir, 'lock'), os.path.join(conf_dir, 'log')):
            os.makedirs(d, exist_ok=True)
        self.sasldb = os.path.join(folder, 'sasldb2')
        for who, pw in ((user, password), (self.admin, self.admin_password)):
            subprocess.run(['saslpasswd2', '-p', '-c', '-f', self.sasldb, '-u', 'localhost', who],
                           input=pw.encode(), check=True)
        self.imapd_conf = os.path.join(folder, 'imapd.conf')
        with open(self.imapd_conf, 'w') as f:
            f.write('\n'.join([
                'configdirectory: %s' % conf_dir, 'partition-default: %s' % spool,
                'admins: %s' % self.admin, 'servername: localhost', 'defaultdomain: localhost',
                'allowplaintext: yes', 'sasl_mech_list: PLAIN LOGIN', 'sasl_pwcheck_method: auxprop',
                'sasl_auxprop_plugin: sasldb', 'sasl_sasldb_path: %s' % self.sasldb,
                'unixhierarchysep: %s' % ('yes' if unixhierarchysep else 'no'), 'altnamespace: %s' % ('yes' if altnamespace else 'no'),
                'lmtpsocket: %s/socket/lmtp' % conf_dir, 'idlesocket: %s/socket/idle' % conf_dir,
                'notifysocket: %s/socket/notify' % conf_dir, 'mboxname_lockpath: %s/lock' % conf_dir,
                'proc_path: %s/proc' % conf_dir, 'statuscache: no', 'duplicate_db_path: %s/deliver.db' % conf_dir,
                'syslog_prefix: pstfilter-test-cyrus', 'tls_server_cert: disabled',
                'specialusealways: yes', '']))
        self.cyrus_conf = os.path.join(folder, 'cyrus.conf')
        with open(self.cyrus_conf, 'w') as f:
            f.write('START {\n  recover cmd="%s/ctl_cyrusdb -C %s -r"\n}\n'
                    'SERVICES {\n  imap cmd="%s -C %s" listen="127.0.0.1:%d" prefork=0 maxchild=40\n}\n'
                    'EVENTS {\n}\nDAEMON {\n}\n' % (BIN, self.imapd_conf, imapd(), self.imapd_conf, self.port))
        for dp, dns, fns in os.walk(folder):
            for x in [dp] + [os.path.join(dp, n) for n in fns]:
                os.chown(x, cy.pw_uid, cy.pw_gid)
        self.made = False

    def start(self):
        self.proc = subprocess.Popen([self.master, '-D', '-C', self.imapd_conf, '-M', self.cyrus_conf,
                                      '-p', os.path.join(self.folder, 'master.pid')],
                                     stdout=subprocess.DEVNULL, stderr=open(os.path.join(self.folder, 'master.log'), 'ab'),
                                     start_new_session=True)
        wait_port(self.port, self.proc, 'cyrus master', log=self.log)
        if not self.made:
            self.admin_do(lambda a: a.create('user%s%s' % (self.separator, self.user)))
            if self.quota_kib is not None:
                self.admin_do(lambda a: a.setquota('user%s%s' % (self.separator, self.user),
                                                   '(STORAGE %d)' % self.quota_kib))
            self.made = True
        return self

    def admin_do(self, what):
        a = imaplib.IMAP4('127.0.0.1', self.port)
        try:
            a.login(self.admin, self.admin_password)
            typ, data = what(a)
            if typ != 'OK':
                raise RuntimeError('cyrus admin: %s' % data)
        finally:
            a.logout()

