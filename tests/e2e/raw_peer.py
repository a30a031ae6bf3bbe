"""A session participant written straight from docs/protocol.md on a TCP socket in TLS 1.3 (Python's
ssl module), with none of the session service's own code: it sends whatever frames a test gives
it, so a test can play a hostile participant that the real programs would never be.

A reader thread collects every frame the host sends; a heartbeat thread keeps the link alive
while the test waits on something else. Like a real participant it acknowledges the host's
session frames (every 32, or within 0.2 s of the first unacknowledged); `acknowledge=False` makes
one that never does. Both go through one lock: an SSL connection is not to be
read and written from two threads at once. Use from one test thread.
"""

import hashlib
import select
import socket
import ssl
import struct
import threading
import time
import uuid

MAGIC = 0x584C5250  # "PRLX"
VERSION = 4
SERVER_PLAYER = 0x100  # a player's flag: the host's own player
MAX_TEXT = 259

# The application both programs share (core/startup.h); the protocol has no other way to learn it.
APPLICATION = uuid.UUID("6DFA4F0C-9605-11D3-82FA-00009482AAC4")

HELLO, WELCOME, REFUSE, HEARTBEAT, REQUEST, REPLY, CHAT_SEND = 1, 2, 3, 4, 5, 6, 7
PLAYER_CREATED, GROUP_CREATED, PLAYER_DESTROYED, GROUP_DESTROYED = 8, 9, 10, 11
MEMBER_ADDED, MEMBER_REMOVED, NAME_SET, CHAT = 12, 13, 14, 15
SNAPSHOT_PLAYER, SNAPSHOT_GROUP, SNAPSHOT_MEMBER, SNAPSHOT_END = 16, 17, 18, 19
RESUME_TICKET, ACK, RESUME, RESUMED = 20, 21, 22, 23
# The host's frames that it numbers, which a participant acknowledges.
SESSION_FRAMES = {REPLY, PLAYER_CREATED, GROUP_CREATED, PLAYER_DESTROYED, GROUP_DESTROYED,
                  MEMBER_ADDED, MEMBER_REMOVED, NAME_SET, CHAT}
ACK_EVERY = 32
ACK_AFTER = 0.2

CREATE_PLAYER, CREATE_GROUP, DESTROY_GROUP = 1, 2, 3
ADD_PLAYER_TO_GROUP, DELETE_PLAYER_FROM_GROUP, SET_PLAYER_NAME = 4, 5, 6

# Results are i32 on the wire.
DPERR_INVALIDPARAMS = 0x80070057 - (1 << 32)
DPERR_ACCESSDENIED = 0x8877000A - (1 << 32)

# Each side sends a heartbeat after 3 s without other output; this one does so a little sooner.
HEARTBEAT_AFTER = 2.0


def _text(value):
    data = value.encode("utf-8") if isinstance(value, str) else bytes(value)
    if len(data) > MAX_TEXT:
        raise ValueError(f"a text of {len(data)} bytes would make a malformed frame")
    return struct.pack("<H", len(data)) + data


def _guid(value):
    return uuid.UUID(str(value).strip("{}")).bytes_le


class _Reader:
    def __init__(self, payload):
        self.data = payload
        self.at = 0

    def take(self, fmt):
        values = struct.unpack_from("<" + fmt, self.data, self.at)
        self.at += struct.calcsize("<" + fmt)
        return values if len(values) > 1 else values[0]

    def text(self):
        n = self.take("H")
        data = self.data[self.at:self.at + n]
        self.at += n
        return data.decode("utf-8", errors="replace")

    def guid(self):
        data = self.data[self.at:self.at + 16]
        self.at += 16
        return uuid.UUID(bytes_le=data)


def _decode(kind, payload):
    """A frame from the host as a dict with its type name and fields."""
    r = _Reader(payload)
    if kind == WELCOME:
        return {"type": "Welcome", "instance": r.guid(), "max_players": r.take("I")}
    if kind == REFUSE:
        return {"type": "Refuse", "reason": r.take("I")}
    if kind == HEARTBEAT:
        return {"type": "Heartbeat"}
    if kind == REPLY:
        request, result, new_id = r.take("IiI")
        return {"type": "Reply", "request": request, "result": result, "id": new_id}
    if kind == PLAYER_CREATED:
        new_id, current, yours, flags = r.take("IIBI")
        return {"type": "PlayerCreated", "id": new_id, "current": current, "yours": yours,
                "flags": flags, "name": r.text()}
    if kind == GROUP_CREATED:
        return {"type": "GroupCreated", "id": r.take("I"), "name": r.text()}
    if kind in (PLAYER_DESTROYED, GROUP_DESTROYED):
        return {"type": "PlayerDestroyed" if kind == PLAYER_DESTROYED else "GroupDestroyed",
                "id": r.take("I")}
    if kind in (MEMBER_ADDED, MEMBER_REMOVED, SNAPSHOT_MEMBER):
        group, player = r.take("II")
        name = {MEMBER_ADDED: "MemberAdded", MEMBER_REMOVED: "MemberRemoved",
                SNAPSHOT_MEMBER: "SnapshotMember"}[kind]
        return {"type": name, "group": group, "player": player}
    if kind == NAME_SET:
        player_type, target = r.take("II")
        return {"type": "NameSet", "player_type": player_type, "id": target, "name": r.text()}
    if kind == CHAT:
        sender, to_player, to_group = r.take("III")
        return {"type": "Chat", "from": sender, "to_player": to_player, "to_group": to_group,
                "text": r.text()}
    if kind == SNAPSHOT_PLAYER:
        player, flags = r.take("II")
        return {"type": "SnapshotPlayer", "id": player, "flags": flags, "name": r.text()}
    if kind == SNAPSHOT_GROUP:
        return {"type": "SnapshotGroup", "id": r.take("I"), "name": r.text()}
    if kind == SNAPSHOT_END:
        return {"type": "SnapshotEnd", "current": r.take("I")}
    if kind == RESUME_TICKET:
        return {"type": "ResumeTicket", "window": r.take("I"), "secret": payload[4:20]}
    if kind == ACK:
        return {"type": "Ack", "received": r.take("Q")}
    if kind == RESUMED:
        received, sent = r.take("QQ")
        return {"type": "Resumed", "received": received, "sent": sent, "secret": payload[16:32]}
    return {"type": f"unknown {kind}", "payload": payload}


def _tls_context():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.minimum_version = ssl.TLSVersion.TLSv1_3
    # The host's certificate is self-signed: its fingerprint, not an authority, vouches for it.
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


class RawPeer:
    def __init__(self, port, fingerprint, address="127.0.0.1", timeout=10, source=None,
                 acknowledge=True):
        """Connects and runs the TLS handshake; the host's certificate must have `fingerprint`
        (64 hex digits, as `parlix-cli sessions` lists it). `source`, a loopback address, is the
        address to connect from (each its own source for the host's per-address limits)."""
        if not address.startswith("127.") or (source and not source.startswith("127.")):
            raise ValueError("a raw peer only ever talks to this machine")
        plain = socket.create_connection((address, port), timeout=timeout,
                                         source_address=(source, 0) if source else None)
        self._socket = _tls_context().wrap_socket(plain)
        seen = hashlib.sha256(self._socket.getpeercert(binary_form=True)).hexdigest()
        if seen != fingerprint.lower():
            self._socket.close()
            raise AssertionError(f"the host's certificate is {seen}, not {fingerprint}")
        self._socket.setblocking(False)
        self._buffer = bytearray()
        self._send_lock = threading.Lock()
        self._last_send = time.monotonic()
        self._frames = []
        self._closed = False
        self._changed = threading.Condition()
        self._next_request = 1
        self._acknowledge = acknowledge
        self._received = 0  # the host's session frames read
        self._reported = 0  # of those, how many an Ack said
        self._first_unreported = 0.0
        self._stop = threading.Event()
        self._reader = threading.Thread(target=self._read_frames, daemon=True)
        self._beater = threading.Thread(target=self._send_heartbeats, daemon=True)
        self._reader.start()
        self._beater.start()

    # Sending

    def send_frame(self, kind, payload=b""):
        frame = memoryview(struct.pack("<IB", len(payload) + 1, kind) + payload)
        with self._send_lock:
            while frame:
                try:
                    frame = frame[self._socket.send(frame):]
                except (ssl.SSLWantWriteError, ssl.SSLWantReadError):
                    select.select([], [self._socket], [], 0.2)
            self._last_send = time.monotonic()

    def hello(self, instance, application=APPLICATION, timeout=15):
        """Sends Hello and waits for the snapshot; returns it as players, groups and members."""
        self.send_frame(HELLO, struct.pack("<IH", MAGIC, VERSION) + _guid(application)
                        + _guid(instance))
        first = self.wait_for(lambda f: f["type"] in ("Welcome", "Refuse"), timeout, "a Welcome")
        if first["type"] == "Refuse":
            raise AssertionError(f"the host refused the join: reason {first['reason']}")
        self.wait_for(lambda f: f["type"] == "SnapshotEnd", timeout, "the end of the snapshot")
        frames = self.frames()
        return {"players": {f["id"]: f["name"] for f in frames if f["type"] == "SnapshotPlayer"},
                "host_players": {f["id"] for f in frames
                                 if f["type"] == "SnapshotPlayer" and f["flags"] & SERVER_PLAYER},
                "groups": {f["id"]: f["name"] for f in frames if f["type"] == "SnapshotGroup"},
                "members": [(f["group"], f["player"]) for f in frames
                            if f["type"] == "SnapshotMember"]}

    def request(self, op, group=0, player=0, text="", timeout=30):
        """Sends a Request and returns its Reply's (result, id). The host may hold a request while
        the source's allowance refills, so the wait is long."""
        request_id = self._next_request
        self._next_request += 1
        self.send_frame(REQUEST, struct.pack("<IBII", request_id, op, group, player) + _text(text))
        reply = self.wait_for(lambda f: f["type"] == "Reply" and f["request"] == request_id,
                              timeout, f"the reply to request {request_id} (op {op})")
        return reply["result"], reply["id"]

    def chat(self, sender, to, text):
        self.send_frame(CHAT_SEND, struct.pack("<II", sender, to) + _text(text))

    def leave(self, timeout=20):
        """Leaves in order: ends the sending side, then reads on until the host closes."""
        self._stop.set()
        with self._send_lock:
            # The TCP half-close itself: SSLSocket.shutdown would also end its TLS reading.
            socket.socket.shutdown(self._socket, socket.SHUT_WR)
        self._reader.join(timeout)
        if self._reader.is_alive():
            raise AssertionError(f"the host did not close the connection within {timeout} s")
        self._socket.close()

    def close(self):
        """Ends the connection whatever its state (for teardown)."""
        self._stop.set()
        try:
            self._socket.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._reader.join(5)
        self._socket.close()

    # Receiving

    def frames(self, after=0):
        with self._changed:
            return list(self._frames[after:])

    def mark(self):
        with self._changed:
            return len(self._frames)

    def wait_for(self, match, timeout, what, after=0):
        """The first frame from index `after` on for which match(frame) holds."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                for frame in self._frames[after:]:
                    if match(frame):
                        return frame
                left = deadline - time.monotonic()
                if left <= 0 or self._closed:
                    state = "the host closed the connection" if self._closed else "timed out"
                    raise AssertionError(f"raw peer: {state} waiting for {what}; frames: "
                                         f"{[f for f in self._frames[after:] if f['type'] != 'Heartbeat']}")
                self._changed.wait(min(left, 0.2))

    def _fill(self):
        """Reads what has arrived into the buffer; False once the host has closed."""
        with self._send_lock:
            waiting = self._socket.pending() > 0
        if not waiting:
            select.select([self._socket], [], [], 0.2)
        with self._send_lock:
            try:
                chunk = self._socket.recv(65536)
            except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
                return True
            except ssl.SSLEOFError:
                return False  # closed without TLS's close_notify, as the host does
        if not chunk:
            return False
        self._buffer += chunk
        return True

    def _read_frames(self):
        try:
            while self._fill():
                while len(self._buffer) >= 5:
                    length, kind = struct.unpack_from("<IB", self._buffer)
                    if len(self._buffer) < 4 + length:
                        break
                    payload = bytes(self._buffer[5:4 + length])
                    del self._buffer[:4 + length]
                    with self._changed:
                        self._frames.append(_decode(kind, payload))
                        self._changed.notify_all()
                    if kind in SESSION_FRAMES:
                        self._count_received()
        except (OSError, ValueError):
            pass
        finally:
            with self._changed:
                self._closed = True
                self._changed.notify_all()

    def _count_received(self):
        with self._changed:
            if self._received == self._reported:
                self._first_unreported = time.monotonic()
            self._received += 1
            due = self._received - self._reported >= ACK_EVERY
        if due:
            self._send_ack()

    def _send_ack(self):
        if not self._acknowledge:
            return
        with self._changed:
            received = self._received
            if received == self._reported:
                return
            self._reported = received
        self.send_frame(ACK, struct.pack("<Q", received))

    def _send_heartbeats(self):
        while not self._stop.wait(ACK_AFTER / 2):
            with self._changed:
                ack_due = (self._received != self._reported
                           and time.monotonic() - self._first_unreported >= ACK_AFTER)
            try:
                if ack_due:
                    self._send_ack()
            except OSError:
                return
            if time.monotonic() - self._last_send >= HEARTBEAT_AFTER:
                try:
                    self.send_frame(HEARTBEAT)
                except OSError:
                    return
