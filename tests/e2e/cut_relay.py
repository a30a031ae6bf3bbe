"""A relay on a port of 127.0.0.1 in front of a host on another: it forwards the UDP searches and
answers and the TCP connections, so that a program that searches the relay joins through it. The
link through it can be cut (every connection reset at both ends) and held down (new connections
are taken and left unanswered, as over a link that is down). Its own thread; bounded: it stops
with the test.
"""

import select
import socket
import struct
import threading


class CutRelay:
    def __init__(self, host_port):
        self._host_port = host_port
        self._lock = threading.Lock()
        self._pairs = []  # [joiner, host] sockets
        self._parked = []
        self._held = False
        self._searchers = {}  # searcher address -> upstream UDP socket
        self._udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._tcp.bind(("127.0.0.1", 0))
        self.port = self._tcp.getsockname()[1]
        self._udp.bind(("127.0.0.1", self.port))
        self._tcp.listen(16)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def close(self):
        self._stop.set()
        self._thread.join(5)
        with self._lock:
            for s in [self._udp, self._tcp, *self._parked, *self._searchers.values()]:
                s.close()
            for pair in self._pairs:
                for s in pair:
                    s.close()

    @staticmethod
    def _reset(s):
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()

    def cut(self):
        with self._lock:
            for pair in self._pairs:
                for s in pair:
                    self._reset(s)
            self._pairs = []

    def hold(self, held):
        with self._lock:
            self._held = held
            if not held:
                for s in self._parked:
                    self._reset(s)
                self._parked = []

    def _run(self):
        while not self._stop.is_set():
            with self._lock:
                watched = [self._udp, self._tcp, *self._searchers.values()]
                for pair in self._pairs:
                    watched.extend(pair)
            try:
                ready, _, _ = select.select(watched, [], [], 0.02)
            except (OSError, ValueError):
                continue  # a socket closed by a cut meanwhile
            with self._lock:
                for s in ready:
                    if s.fileno() < 0:
                        continue
                    if s is self._udp:
                        self._search()
                    elif s is self._tcp:
                        self._accept()
                    elif s in self._searchers.values():
                        self._answer(s)
                    else:
                        self._pump(s)

    def _search(self):
        data, source = self._udp.recvfrom(2048)
        upstream = self._searchers.get(source)
        if upstream is None:
            if len(self._searchers) >= 64:
                return
            upstream = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            upstream.connect(("127.0.0.1", self._host_port))
            self._searchers[source] = upstream
        try:
            upstream.send(data)
        except OSError:
            pass

    def _answer(self, upstream):
        try:
            data = upstream.recv(2048)
        except OSError:
            return
        for source, s in self._searchers.items():
            if s is upstream:
                self._udp.sendto(data, source)

    def _accept(self):
        joiner, _ = self._tcp.accept()
        if self._held:
            self._parked.append(joiner)
            return
        try:
            host = socket.create_connection(("127.0.0.1", self._host_port), timeout=2)
        except OSError:
            joiner.close()
            return
        self._pairs.append([joiner, host])

    def _pump(self, s):
        for pair in self._pairs:
            if s in pair:
                other = pair[1] if s is pair[0] else pair[0]
                try:
                    data = s.recv(65536)
                    if data:
                        other.sendall(data)
                        return
                except OSError:
                    pass
                for end in pair:
                    self._reset(end)
                self._pairs.remove(pair)
                return
