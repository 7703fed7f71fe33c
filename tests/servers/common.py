"""What every server of the harness shares: ports, waiting, stopping by pid, skipping."""
import os
import signal
import socket
import subprocess
import time


class Unavailable(Exception):
    """The server cannot run here (not installed, or not as this user): the test skips."""


def reachable(folder):
    """Makes `folder` and the folders above it that this user owns passable (o+x), so a
    server's unprivileged processes reach their files below it."""
    os.makedirs(folder, exist_ok=True)
    at = os.path.abspath(folder)
    while at != os.path.dirname(at):
        st = os.stat(at)
        if st.st_uid == os.getuid() and not st.st_mode & 0o001:
            os.chmod(at, st.st_mode | 0o055)
        at = os.path.dirname(at)


def free_port():
    s = socket.socket()
    s.bind(('127.0.0.1', 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_port(port, proc, what, seconds=20, log=lambda: ''):
    """Until 127.0.0.1:port accepts; RuntimeError when `proc` ends first or time runs out."""
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            socket.create_connection(('127.0.0.1', port), timeout=1).close()
            return
        except OSError:
            if proc.poll() is not None:
                raise RuntimeError('%s ended (exit %s): %s' % (what, proc.returncode, log()))
            time.sleep(0.05)
    raise RuntimeError('%s does not answer on port %d: %s' % (what, port, log()))


def stop(proc, sig=signal.SIGTERM, seconds=20):
    """Ends `proc` (and its process group when it leads one) by its pid."""
    if proc is None or proc.poll() is not None:
        return
    try:
        os.killpg(proc.pid, sig) if os.getpgid(proc.pid) == proc.pid else os.kill(proc.pid, sig)
    except ProcessLookupError:
        return
    try:
        proc.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL) if os.getpgid(proc.pid) == proc.pid else proc.kill()
        proc.wait()


def tail(path, n=2000):
    try:
        with open(path, errors='replace') as f:
            return f.read()[-n:]
    except OSError:
        return ''


class Server:
    """A server process (self.proc) started by start() and stopped by its pid; its log
    is self.folder/self.log_name."""
    proc = None

    def stop(self):
        stop(self.proc)
        self.proc = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def log(self):
        return tail(os.path.join(self.folder, self.log_name))
