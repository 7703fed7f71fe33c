"""A TCP proxy between a client and a server that can misbehave on purpose.

    with Proxy(target_port, stall_after=200, times=1) as p:   # p.port for the client
        ...

stall_after=N: once N bytes have gone from server to client on a connection, the proxy
stops passing anything either way but keeps the connection open (a server that hangs);
drop_after=N: once N bytes have passed either way, both sides are closed (a connection
cut mid-command).  `times` connections misbehave (None: all), the later ones pass
through, so a bounded retry can succeed.  p.connections counts the accepted ones;
p.stall() / p.release() turn stalling on and off for every connection from then on."""
import socket
import threading

from .common import free_port


class Proxy:
    def __init__(self, target_port, stall_after=None, drop_after=None, times=None, host='127.0.0.1'):
        self.target = (host, target_port)
        self.stall_after, self.drop_after, self.times = stall_after, drop_after, times
        self.port = free_port()
        self.connections = 0
        self.stalled = threading.Event()
        self.lock = threading.Lock()
        self.socks = []
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(('127.0.0.1', self.port))
        self.listener.listen(64)
        self.running = True

    def __enter__(self):
        threading.Thread(target=self._accept, daemon=True).start()
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self.running = False
        self.stalled.clear()
        for s in [self.listener] + self.socks:
            try:
                s.close()
            except OSError:
                pass

    def stall(self):
        self.stalled.set()

    def release(self):
        self.stalled.clear()

    def _accept(self):
        while self.running:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.connections += 1
                faulty = self.times is None or self.connections <= self.times
            try:
                server = socket.create_connection(self.target)
            except OSError:
                client.close()
                continue
            self.socks += [client, server]
            state = {'passed': 0, 'down': 0, 'stuck': False}
            for src, dst, down in ((client, server, False), (server, client, True)):
                threading.Thread(target=self._pipe, args=(src, dst, down, faulty, state, client, server),
                                 daemon=True).start()

    def _pipe(self, src, dst, down, faulty, state, client, server):
        while self.running:
            try:
                data = src.recv(65536)
            except OSError:
                data = b''
            if not data:
                break
            while self.running and (state['stuck'] or self.stalled.is_set()):
                threading.Event().wait(0.05)  # keeps the connection open, answering nothing
            with self.lock:
                if faulty and self.drop_after is not None and state['passed'] + len(data) > self.drop_after:
                    data = data[:max(self.drop_after - state['passed'], 0)]
                    state['passed'] = self.drop_after
                    state['cut'] = True
                if faulty and down and self.stall_after is not None and state['down'] + len(data) > self.stall_after:
                    data = data[:max(self.stall_after - state['down'], 0)]
                    state['stuck'] = True
                state['passed'] += len(data)
                if down:
                    state['down'] += len(data)
            try:
                dst.sendall(data)
            except OSError:
                break
            if state.get('cut'):
                break
        for s in (client, server):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
