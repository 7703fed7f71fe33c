"""A certificate authority and a server certificate for 127.0.0.1 / localhost, made by openssl."""
import os
import shutil
import subprocess

from .common import Unavailable


class Certificates:
    """ca.pem (the CA to trust), server.pem / server.key (signed by it) and, apart,
    self.pem / self.key: a self-signed certificate no CA vouches for."""

    def __init__(self, folder):
        if not shutil.which('openssl'):
            raise Unavailable('openssl is not installed')
        os.makedirs(folder, exist_ok=True)
        p = lambda n: os.path.join(folder, n)
        self.ca, self.cert, self.key = p('ca.pem'), p('server.pem'), p('server.key')
        self.self_cert, self.self_key = p('self.pem'), p('self.key')
        run = lambda *a: subprocess.run(['openssl'] + list(a), check=True, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE)
        with open(p('ext.cnf'), 'w') as f:
            f.write('subjectAltName = DNS:localhost, IP:127.0.0.1\n'
                    'basicConstraints = CA:FALSE\nkeyUsage = digitalSignature, keyEncipherment\n'
                    'extendedKeyUsage = serverAuth\n')
        run('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=pstfilter test CA',
            '-keyout', p('ca.key'), '-out', self.ca)
        run('req', '-newkey', 'rsa:2048', '-nodes', '-subj', '/CN=localhost', '-keyout', self.key,
            '-out', p('server.csr'))
        run('x509', '-req', '-in', p('server.csr'), '-CA', self.ca, '-CAkey', p('ca.key'), '-CAcreateserial',
            '-days', '2', '-extfile', p('ext.cnf'), '-out', self.cert)
        run('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=localhost',
            '-addext', 'subjectAltName = DNS:localhost, IP:127.0.0.1', '-keyout', self.self_key,
            '-out', self.self_cert)
        for k in (self.key, self.self_key, p('ca.key')):
            os.chmod(k, 0o644)  # read by the servers' unprivileged processes
