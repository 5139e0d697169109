"""A FastCGI client for the responder's tests: builds the records a web server sends and reads
the records the responder answers with, as they are (no web server in between)."""

import os
import socket
import struct
import time

BEGIN_REQUEST, ABORT_REQUEST, END_REQUEST, PARAMS, STDIN, STDOUT, STDERR, DATA = range(1, 9)
GET_VALUES, GET_VALUES_RESULT, UNKNOWN_TYPE = 9, 10, 11
RESPONDER = 1
KEEP_CONN = 1


def record(rtype, request_id, content=b"", padding=0, version=1):
    return (struct.pack(">BBHHBB", version, rtype, request_id, len(content), padding, 0) + content
            + b"\0" * padding)


def stream(rtype, request_id, data, piece=65535):
    """`data` as records of at most `piece` bytes, then the empty record that ends the stream."""
    out = b"".join(record(rtype, request_id, data[i:i + piece])
                   for i in range(0, len(data), piece))
    return out + record(rtype, request_id)


def length(n):
    return bytes([n]) if n < 128 else struct.pack(">I", n | 0x80000000)


def pairs(items):
    return b"".join(length(len(k)) + length(len(v)) + k + v for k, v in items)


def begin(request_id, keep=False, role=RESPONDER):
    return record(BEGIN_REQUEST, request_id, struct.pack(">HB5x", role, KEEP_CONN if keep else 0))


def request_bytes(params, body=b"", request_id=1, keep=False):
    """The whole of one request as a web server sends it."""
    items = [(k.encode() if isinstance(k, str) else k, v.encode() if isinstance(v, str) else v)
             for k, v in (params.items() if isinstance(params, dict) else params)]
    return begin(request_id, keep) + stream(PARAMS, request_id, pairs(items)) + stream(
        STDIN, request_id, body)


class Answer:
    """What came back for one request."""

    def __init__(self):
        self.stdout = b""
        self.stderr = b""
        self.end = None  # (appStatus, protocolStatus) once FCGI_END_REQUEST came
        self.records = []  # (type, request id, content) in order

    def cgi(self):
        """(status, content type, body) of the CGI response in stdout."""
        head, sep, body = self.stdout.partition(b"\n\n")
        if not sep:
            raise RuntimeError(f"no blank line after the header: {self.stdout[:200]!r}")
        status, ctype = 200, None
        for line in head.split(b"\n"):
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"status":
                status = int(value.split()[0])
            elif name.strip().lower() == b"content-type":
                ctype = value.strip()
        return status, ctype, body


class Reader:
    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""
        self.closed = False

    def next_record(self, deadline):
        """The next record, or None when the connection closed first. Raises TimeoutError."""
        while True:
            if len(self.buffer) >= 8:
                _, rtype, rid, clen, plen, _ = struct.unpack(">BBHHBB", self.buffer[:8])
                if len(self.buffer) >= 8 + clen + plen:
                    content = self.buffer[8:8 + clen]
                    self.buffer = self.buffer[8 + clen + plen:]
                    return rtype, rid, content
            if self.closed:
                return None
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no record in time")
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(1 << 16)
            except ConnectionResetError:
                chunk = b""
            except socket.timeout:
                raise TimeoutError("no record in time")
            if not chunk:
                self.closed = True
            self.buffer += chunk

    def answer(self, request_id=1, seconds=30):
        """Reads records until FCGI_END_REQUEST for `request_id` or the connection's end."""
        answer = Answer()
        deadline = time.monotonic() + seconds
        while True:
            got = self.next_record(deadline)
            if got is None:
                return answer
            rtype, rid, content = got
            answer.records.append(got)
            if rid != request_id:
                continue
            if rtype == STDOUT:
                answer.stdout += content
            elif rtype == STDERR:
                answer.stderr += content
            elif rtype == END_REQUEST:
                answer.end = struct.unpack(">IB3x", content)
                return answer


def connect(address, seconds=30):
    if isinstance(address, str):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    else:
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.settimeout(seconds)
    sock.connect(address)
    return sock


def ask(address, params, body=b"", seconds=30):
    """One request on a connection of its own: its Answer."""
    with connect(address, seconds) as sock:
        sock.sendall(request_bytes(params, body))
        return Reader(sock).answer(seconds=seconds)


def wait_for_socket(address, seconds=20):
    deadline = time.monotonic() + seconds
    while True:
        try:
            connect(address, 1).close()
            return
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def children(pid):
    """Process ids whose parent is `pid`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                fields = f.read().rsplit(b")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append(int(entry))
    return found


def descendants(pid):
    out, todo = [], [pid]
    while todo:
        for child in children(todo.pop()):
            out.append(child)
            todo.append(child)
    return out
