"""What several end-to-end test files share: the server's fixed headers, the
one-line error report, probes of the server process under /proc, and the
pieces of hand-made HTTP/2 and WebSocket clients (frames, upgrade request,
head parser) for what no library sends, and the check that the server ended a
connection without a reset."""

import asyncio
import base64
import os
import re
import socket
import struct
import time

SERVER = "Tarvel/0.6.0.0"
HTTP_DATE = re.compile(r"^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT$")

TEXT, BINARY, CLOSE, PING, PONG, CONT = 0x1, 0x2, 0x8, 0x9, 0xA, 0x0


def run(coro, timeout=30):
    """Runs a coroutine to its end, failing after `timeout` seconds."""
    return asyncio.run(asyncio.wait_for(coro, timeout))


def assert_error_line(stderr, *words):
    """One line "tarvel: <description>" ended by a bare line feed (so also no
    sanitizer report), containing each of `words`."""
    assert stderr.startswith(b"tarvel: ") and stderr.endswith(b"\n"), stderr
    assert stderr.count(b"\n") == 1 and b"\r" not in stderr, stderr
    for word in words:
        assert word in stderr, stderr


# --- the server process -------------------------------------------------------


def fd_count(pid: int) -> int:
    return len(os.listdir(f"/proc/{pid}/fd"))


def proc_kib(pid: int, field: str) -> int:
    """A size in KiB from /proc/<pid>/status: VmRSS now, VmHWM its peak."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {field}")


def sanitized(pid: int) -> bool:
    """Whether the process runs under AddressSanitizer (slower, larger)."""
    with open(f"/proc/{pid}/maps") as f:
        return "libasan" in f.read()


# --- how the server ended a connection --------------------------------------

TCP_ESTABLISHED, TCP_CLOSE, TCP_CLOSE_WAIT = 1, 7, 8


def tcp_state(sock) -> int:
    """The kernel's state of the connection (the first byte of TCP_INFO)."""
    return sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0]


def assert_ended_cleanly(sock, settle=0.3):
    """The server ended the connection with an end of stream and nothing after
    it. An empty recv() alone does not show that: Linux reports the end of
    stream before a reset that followed it. So, after time enough for such a
    reset to arrive, the socket must hold no error and wait in CLOSE_WAIT for
    our own close (a reset leaves it in CLOSE)."""
    assert sock.recv(65536) == b""
    time.sleep(settle)
    error = sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
    assert error == 0, f"the server reset the connection: {os.strerror(error)}"
    state = tcp_state(sock)
    assert state == TCP_CLOSE_WAIT, f"TCP state {state} after the end of stream, not CLOSE_WAIT"


# --- HTTP/2 frame by frame ---------------------------------------------------

HTTP2_PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def h2_frame(kind: int, flags: int, stream: int, payload: bytes = b"") -> bytes:
    return struct.pack("!I", len(payload))[1:] + bytes([kind, flags]) + struct.pack("!I", stream) + payload


# --- a WebSocket client of our own --------------------------------------------


def mask(payload: bytes, key: bytes) -> bytes:
    if not payload:
        return b""
    keys = (key * (len(payload) // 4 + 1))[: len(payload)]
    return (int.from_bytes(payload, "big") ^ int.from_bytes(keys, "big")).to_bytes(len(payload), "big")


def ws_frame(opcode, payload=b"", fin=True, masked=True, rsv=0, length=None):
    """One frame, masked as a client sends it unless `masked` is false (as the
    server sends it); `length` overrides the announced payload length."""
    n = len(payload) if length is None else length
    head = bytes([(0x80 if fin else 0) | rsv << 4 | opcode])
    bit = 0x80 if masked else 0
    if n < 126:
        head += bytes([bit | n])
    elif n < 65536:
        head += bytes([bit | 126]) + struct.pack("!H", n)
    else:
        head += bytes([bit | 127]) + struct.pack("!Q", n)
    if not masked:
        return head + payload
    key = os.urandom(4)
    return head + key + mask(payload, key)


def close_payload(code, reason=b""):
    return struct.pack("!H", code) + reason


def upgrade_request(target, upgrade="websocket", method="GET", key=None, extra="", host="127.0.0.1"):
    key = key or base64.b64encode(os.urandom(16)).decode()
    return (
        f"{method} {target} HTTP/1.1\r\nHost: {host}\r\n"
        + (f"Upgrade: {upgrade}\r\nConnection: Upgrade\r\n" if upgrade else "")
        + f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Protocol: chat\r\n" + extra + "\r\n"
    ).encode()


def parse_head(head: bytes):
    """(status line, {lower-case name: value}) of a response head without its
    final blank line; a repeated header fails."""
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        assert name.lower() not in headers, f"repeated header {name}"
        headers[name.lower()] = value.strip()
    return lines[0], headers
