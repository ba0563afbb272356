#!/usr/bin/env python3
"""Fake management platform of the device protocol (python3 standard library only).

The platform's side of a device's connections, written from the protocol's tables and
independent of the simulator's code: it listens for the device's TCP connections, cuts whole
packets (32-byte header, body length in bytes 4 to 7), reads the registration packet that opens
every connection, logs in on the main connection with the account it was given (trying any
refused attempts first), acknowledges each sub-connection with a sub-connection login, and
queues every other packet for the test to read. Also a local client of the device's own listener
and a discovery querier over UDP.
"""

import queue
import socket
import struct
import threading
import time

import devproto as dp

HEADER = dp.HEADER
REGISTRATION = 0xB4
LOGIN_REPLY = 0xB0
SUB_LOGIN = 0xF1


def u32(data, at):
    return struct.unpack_from("<I", data, at)[0]


def read_packets(sock, on_packet, before_read=None):
    """Reads whole packets until the peer closes; calls on_packet for each (and before_read,
    when given, before each read)."""
    buffered = b""
    while True:
        if before_read is not None:
            before_read()
        try:
            data = sock.recv(65536)
        except OSError:
            return
        if not data:
            return
        buffered += data
        while len(buffered) >= HEADER:
            whole = HEADER + u32(buffered, 4)
            if len(buffered) < whole:
                break
            on_packet(buffered[:whole])
            buffered = buffered[whole:]


class Connection:
    """One TCP connection: packets the script did not take are queued for the test."""

    def __init__(self, sock, script=None):
        self.sock = sock
        self.packets = queue.Queue()
        self.closed = threading.Event()
        self.registration = None
        self._script = script
        self._write = threading.Lock()
        self._reading = threading.Event()
        self._reading.set()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        def on_packet(packet):
            if self._script is None or not self._script(self, packet):
                self.packets.put(packet)
        read_packets(self.sock, on_packet, self._reading.wait)
        self.closed.set()

    def hold(self):
        """Stops reading the socket (after the read under way): once its receive buffer is
        full the peer's sends back up in its own queue. The buffer is left as it is, since a
        shrunk one drops what was already let in and the peer backs off for seconds."""
        self._reading.clear()

    def release(self):
        self._reading.set()

    def send(self, data):
        with self._write:
            self.sock.sendall(data)

    def send_split(self, data, sizes, pause=0.0005):
        """Writes the bytes in pieces of the given sizes (repeated), a pause after each."""
        at, i = 0, 0
        while at < len(data):
            n = sizes[i % len(sizes)]
            self.send(data[at:at + n])
            at += n
            i += 1
            time.sleep(pause)

    def read(self, timeout=5.0):
        """The next queued packet, or None after the time."""
        try:
            return self.packets.get(timeout=timeout)
        except queue.Empty:
            return None

    def read_until(self, command, timeout=5.0):
        """The next packet with this command byte; others before it are skipped."""
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return None
            p = self.read(left)
            if p is None or p[0] == command:
                return p

    def wait_closed(self, timeout=5.0):
        return self.closed.wait(timeout)

    def close(self, reset=False):
        if reset:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


class Session:
    """One connection procedure of the device as the platform saw it: its main connection, the
    login replies on it, and the sub-connections registered under its session id."""

    def __init__(self, platform, main):
        self._platform = platform
        self.main = main
        self.login_replies = []
        self.session_id = None

    @property
    def subs(self):
        """Sub-connection number -> connection."""
        return self._platform._subs_of(self.session_id, replies=False)

    @property
    def sub_replies(self):
        """Sub-connection number -> the device's answer to its sub-connection login."""
        return self._platform._subs_of(self.session_id, replies=True)


class FakePlatform:
    """Listens on 127.0.0.1 (a free port unless given) for the device's connections.

    logins: the (user, password) pairs tried on each main connection, in order; the next one
    goes when the one before was refused. ack_subs: whether sub-connections are acknowledged.
    """

    def __init__(self, logins, channel_count=100, ack_subs=True, port=0):
        self.logins = list(logins)
        self.channel_count = channel_count
        self.ack_subs = ack_subs
        self.sessions = []
        self.registrations = []
        self._subs = {}
        self._sub_replies = {}
        self._lock = threading.Condition()
        self._listen = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listen.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listen.bind(("127.0.0.1", port))
        self._listen.listen(256)
        self.port = self._listen.getsockname()[1]
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    def _accept(self):
        while True:
            try:
                sock, _ = self._listen.accept()
            except OSError:
                return
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            Connection(sock, self._script)

    def close(self):
        self._listen.close()

    def _subs_of(self, session_id, replies):
        with self._lock:
            table = self._sub_replies if replies else self._subs
            return {n: v for (s, n), v in table.items() if s == session_id}

    # The script runs on each connection's reader thread; True when it took the packet.
    def _script(self, conn, packet):
        if conn.registration is None:
            if packet[0] != REGISTRATION:
                return False
            reg = dict(raw=packet, session=u32(packet, 24), number=packet[28], text=packet[HEADER:].rstrip(b"\0"))
            conn.registration = reg
            conn.attempt = 0
            with self._lock:
                self.registrations.append(reg)
                if reg["number"] == 0:
                    self.sessions.append(Session(self, conn))
                else:
                    self._subs[(reg["session"], reg["number"])] = conn
                self._lock.notify_all()
            if reg["number"] == 0:
                self._next_login(conn)
            elif self.ack_subs:
                # The registration names the session and the number to acknowledge.
                conn.send(dp.sublogin_req_raw(reg["session"], reg["number"]))
            return True
        reg = conn.registration
        if reg["number"] == 0 and packet[0] == LOGIN_REPLY:
            with self._lock:
                session = next(s for s in self.sessions if s.main is conn)
                if session.session_id is not None:
                    return False
                session.login_replies.append(packet)
                if packet[8] == 0:
                    session.session_id = u32(packet, 16)
                self._lock.notify_all()
            if packet[8] != 0:
                self._next_login(conn)
            return True
        key = (reg["session"], reg["number"])
        if reg["number"] != 0 and packet[0] == SUB_LOGIN:
            with self._lock:
                if key in self._sub_replies:
                    return False
                self._sub_replies[key] = packet
                self._lock.notify_all()
            return True
        return False

    def _next_login(self, conn):
        if conn.attempt < len(self.logins):
            user, password = self.logins[conn.attempt]
            conn.attempt += 1
            conn.send(dp.login_req(user, password))

    def wait_session(self, index, timeout=30.0):
        """The first connection procedure from the index-th on whose sub-connections were all
        acknowledged (a failed attempt is followed by another)."""
        end = time.monotonic() + timeout
        with self._lock:
            while True:
                for session in self.sessions[index:]:
                    if session.session_id is not None and \
                            sum(1 for (s, _) in self._sub_replies if s == session.session_id) == self.channel_count + 1:
                        return session
                left = end - time.monotonic()
                if left <= 0:
                    return None
                self._lock.wait(min(left, 0.1))


def connect_to_device(port, timeout=5.0):
    """A local client of the device's own listener."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    sock.settimeout(None)
    return Connection(sock)


def discovery_query(port, datagram, expect, timeout=2.0):
    """Sends one datagram to the discovery port; the datagrams that come back (up to expect)."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    sock.settimeout(timeout)
    answers = []
    try:
        sock.sendto(datagram, ("127.0.0.1", port))
        while len(answers) < expect:
            data, _ = sock.recvfrom(65536)
            answers.append(data)
    except socket.timeout:
        pass
    finally:
        sock.close()
    return answers
