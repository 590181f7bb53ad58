"""The server under churn and under the loss of its device: connections that
come and go in every way a client can end them, malformed requests mixed with
good ones, and the device vanishing while many clients are being fed. Nothing
may be left behind (descriptors, memory), and the server must still work, or
end cleanly with status 1 when the device is gone."""

import asyncio
import base64
import json
import select
import os
import random
import socket
import struct
import threading
import time
import urllib.request

import pytest
import websockets

from conftest import start_bridge, stop_process
from helpers import (CLOSE, PING, TEXT, assert_error_line, close_payload, fd_count, proc_kib, sanitized,
                     upgrade_request, ws_frame)

# The full 10,000 of each; TARVEL_CHURN=n asks for fewer when trying a change by hand.
CHURN = int(os.environ.get("TARVEL_CHURN", "10000"))
CONCURRENCY = 32
SMALL_FILE = b"hello, churn\n"

HANDSHAKE = upgrade_request("/serial", key=base64.b64encode(b"0123456789abcdef").decode())


def close_frame(code: int, reason: bytes) -> bytes:
    """A close frame as the server sends it."""
    return ws_frame(CLOSE, close_payload(code, reason), masked=False)


CLIENT_CLOSE = ws_frame(CLOSE, close_payload(1000))
SHUTDOWN = close_frame(1000, b"Shutdown")
TOO_SLOW = close_frame(1008, b"Too Slow")


# --- one client each ---------------------------------------------------------


async def read_all(reader) -> bytes:
    """Everything up to the server's end of the connection; a reset ends it too."""
    out = b""
    try:
        while chunk := await reader.read(65536):
            out += chunk
    except ConnectionResetError:
        pass
    return out


def abort(writer):
    """Ends the connection with a reset instead of a FIN."""
    sock = writer.get_extra_info("socket")
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    writer.transport.abort()


async def finish(writer, reset=False):
    if reset:
        abort(writer)
    else:
        writer.close()
    try:
        await writer.wait_closed()
    except ConnectionError:
        pass


async def ws_upgrade(reader, writer):
    writer.write(HANDSHAKE)
    head = await reader.readuntil(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 101 "), head


async def ws_client(port: int, kind: int):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    if kind in (0, 1):  # cut off in the middle of the handshake (FIN, reset)
        writer.write(HANDSHAKE[: 20 + kind * 40])
        await finish(writer, reset=kind == 1)
        return
    if kind == 2:  # connected, never said anything
        await finish(writer, reset=True)
        return
    await ws_upgrade(reader, writer)
    if kind == 3:  # the clean close: the server answers with its own close frame
        writer.write(CLIENT_CLOSE)
        assert await read_all(reader) == close_frame(1000, b"")
        await finish(writer)
    elif kind == 4:  # a message that is no command
        writer.write(ws_frame(TEXT, b"{nonsense"))
        assert await read_all(reader) == close_frame(1000, b"Bad Request")
        await finish(writer)
    elif kind == 5:  # a ping, then gone without a close frame
        writer.write(ws_frame(PING, b"p"))
        assert await reader.readexactly(3) == b"\x8a\x01p"
        await finish(writer)
    else:  # gone abruptly after the handshake
        await finish(writer, reset=True)


WS_KINDS = 7

# Each entry: bytes sent, whether to reset instead of ending with a FIN, the
# statuses the server answers with (None: whatever it answers, if anything).
HTTP_CASES = [
    (
        b"GET /small.txt HTTP/1.1\r\nHost: x\r\n\r\n"
        b"HEAD /small.txt HTTP/1.1\r\nHost: x\r\n\r\n"
        b"GET /small.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
        False,
        [200, 200, 200],
    ),
    (b"GET /missing HTTP/1.0\r\n\r\n", False, [404]),
    (b"BREW /small.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", False, [405]),
    (b"GET /%zz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", False, [400]),
    (b"GET /../etc/passwd HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", False, [403]),
    (b"GARBAGE\r\n\r\n", False, [400]),
    (b"GET / HTTP/1.1\r\nHost x\r\n\r\n", False, [400]),
    (b"GET /small.txt HTTP/9.9\r\n\r\n", False, [400]),
    (b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", False, [400]),
    (b"POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\n", False, [400]),
    (b"GET /small.txt HTTP/1.1\r\nHost: x\r\nX-Long: " + b"a" * 12000 + b"\r\n\r\n", False, None),
    (b"GET /small.txt HTTP/1.1\r\nHo", False, [400]),  # cut short, then FIN
    (b"GET /small.txt HTTP/1.1\r\nHo", True, None),  # cut short, then reset
    # Refused at its first bytes: the rest is never read, so the close may
    # be a reset that overtakes the answer.
    (b"\x00\xff\x13\x37" * 16, False, None),
    (b"PRI * HTTP/2.0\r\n", False, None),  # half an HTTP/2 preface
    (b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\x00\x00\xff\xff\xff", True, None),  # HTTP/2 garbage
]


def statuses(reply: bytes) -> list:
    out = []
    for part in reply.split(b"HTTP/1.1 ")[1:]:
        out.append(int(part[:3]))
    return out


async def http_client(port: int, kind: int) -> int:
    """Runs one case; returns the number of requests it made."""
    data, reset, expected = HTTP_CASES[kind]
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    writer.write(data)
    if reset:
        await finish(writer, reset=True)
    else:
        # Nothing more comes: the server sees the whole request before the end.
        try:
            writer.write_eof()
        except OSError:
            pass  # the server has answered and closed already
        reply = await read_all(reader)
        if expected is not None:
            assert statuses(reply) == expected, (data[:60], reply[:200])
        await finish(writer)
    return len(expected) if expected else 1


async def churn(port: int, ws_total: int, http_total: int):
    """`ws_total` WebSocket clients and `http_total` HTTP requests, of every
    kind in turn, CONCURRENCY at a time."""
    jobs = [("ws", i % WS_KINDS) for i in range(ws_total)]
    requests = 0
    i = 0
    while requests < http_total:
        kind = i % len(HTTP_CASES)
        jobs.append(("http", kind))
        expected = HTTP_CASES[kind][2]
        requests += len(expected) if expected else 1
        i += 1
    # Interleave the two sorts so both are open at the same time.
    random.Random(8).shuffle(jobs)
    it = iter(jobs)

    async def worker():
        for what, kind in it:
            if what == "ws":
                await ws_client(port, kind)
            else:
                await http_client(port, kind)

    await asyncio.gather(*(worker() for _ in range(CONCURRENCY)))


def settle(pid: int, want_fds: int, timeout: float = 10.0) -> int:
    """The server's descriptor count once it stops falling to `want_fds`."""
    deadline = time.monotonic() + timeout
    while True:
        n = fd_count(pid)
        if n <= want_fds or time.monotonic() > deadline:
            return n
        time.sleep(0.05)


def assert_still_serves(bridge):
    with urllib.request.urlopen(bridge.url + "/small.txt", timeout=5) as response:
        assert response.read() == SMALL_FILE

    async def one_client():
        async with websockets.connect(bridge.ws_url, open_timeout=5) as ws:
            bridge.device.write(b"still here\n")
            message = json.loads(await asyncio.wait_for(ws.recv(), 5))
            assert message == {"type": "text", "value": "still here"}

    asyncio.run(one_client())


def test_churn_leaves_no_descriptors_or_memory_behind(bridge):
    (bridge.root / "small.txt").write_bytes(SMALL_FILE)
    pid = bridge.proc.pid

    # Warm up first: the allocator's pools and the kernel's socket caches
    # reach their working size here, and are not counted as growth.
    warmup = max(CHURN // 10, 200)
    asyncio.run(churn(bridge.port, warmup, warmup))
    time.sleep(0.5)  # the server closes its side of the last connections
    start_fds = fd_count(pid)
    start_rss = proc_kib(pid, "VmRSS")

    started = time.monotonic()
    asyncio.run(churn(bridge.port, CHURN, CHURN))
    elapsed = time.monotonic() - started

    end_fds = settle(pid, start_fds)
    assert end_fds <= start_fds, os.listdir(f"/proc/{pid}/fd")
    end_rss = proc_kib(pid, "VmRSS")
    # The sanitizer build keeps freed memory in quarantine and grows its
    # shadow, so its RSS says nothing; its leak check at exit speaks instead.
    if not sanitized(pid):
        assert end_rss <= start_rss + max(2048, start_rss // 10), (start_rss, end_rss)
    assert bridge.proc.poll() is None
    assert_still_serves(bridge)
    print(f"churn {CHURN}+{CHURN} in {elapsed:.1f}s; fds {start_fds}->{end_fds}; "
          f"rss {start_rss}->{end_rss} KiB")

    assert bridge.quit() == 0
    assert bridge.proc.stderr.read() == b""


# --- the device vanishing under load ----------------------------------------

LINE = b"x" * 60 + b"\n"
# A pseudo-terminal whose master closes while it is full can drop bytes from
# what its line discipline holds (4 KiB): measured with a plain reader and no
# server at all, one gap among its last 4 KiB in about one run in ten under
# load. Lines from there on may be shorter or run together; the server must
# still send each as a whole frame.
PTY_CLOSE_SLACK = 8192


class FrameStream:
    """What one client read, checked as it arrives: the data frames that carry
    `line` from the start are counted, and the bytes from the first frame that
    differs on are kept. Comparing with a repeated frame keeps a 20 MB stream
    cheap to check while 64 clients read at once."""

    def __init__(self, line: bytes):
        self.line = line
        self.frame = text_frame(line[:-1])
        self.pattern = memoryview(self.frame * ((1 << 20) // len(self.frame) + 1))
        self.whole = 0
        self.rest = b""
        self.differs = False

    def feed(self, data: bytes):
        self.rest += data
        size = len(self.frame)
        while not self.differs and len(self.rest) >= size:
            n = min(len(self.rest) // size * size, len(self.pattern))
            if self.rest.startswith(self.pattern[:n]):
                self.whole += n // size
                self.rest = self.rest[n:]
                continue
            k = next(i for i in range(0, n, size) if self.rest[i : i + size] != self.frame)
            self.whole += k // size
            self.rest = self.rest[k:]
            self.differs = True


def text_frame(value: bytes) -> bytes:
    """A data frame as the server sends a line."""
    return ws_frame(TEXT, b'{"value":"' + value + b'","type":"text"}', masked=False)


def text_frame_at(data: bytes, i: int):
    """(value, size) of the server's text frame at `i`, or None when `data`
    ends inside it."""
    if len(data) - i < 2:
        return None
    assert data[i] == 0x81 and data[i + 1] < 127, data[i : i + 64]
    size, start = data[i + 1], i + 2
    if size == 126:
        if len(data) - i < 4:
            return None
        size, start = struct.unpack("!H", data[i + 2 : i + 4])[0], i + 4
    if start + size > len(data):
        return None
    payload = data[start : start + size]
    assert payload.startswith(b'{"value":"') and payload.endswith(b'","type":"text"}'), payload
    return payload[10:-16], start + size - i


def ending_of(stream: FrameStream, slack: int = 0) -> str:
    """How the stream ended: "shutdown" or "too slow" after whole frames, or
    "cut off" when the process ended in the middle of a write. After the first
    frame that is not the expected one, frames may carry `slack` serial bytes
    of other lines made of the same characters."""
    rest = stream.rest
    for name, close in (("shutdown", SHUTDOWN), ("too slow", TOO_SLOW)):
        if rest.endswith(close):
            body, ending = rest[: -len(close)], name
            break
    else:
        body, ending = rest, "cut off"
    carried, i = 0, 0
    while i < len(body):
        found = text_frame_at(body, i)
        if found is None:
            assert ending == "cut off", (ending, body[i:])
            break
        value, size = found
        assert set(value) <= set(stream.line[:-1]), value
        carried += len(value) + 1
        i += size
    assert carried <= slack, (stream.whole, carried, body[:200])
    return ending


def fanout_client(port: int, connected: threading.Barrier, results: list, index: int):
    """Reads everything as fast as it can and checks it as it comes."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    sock.sendall(HANDSHAKE)
    head = b""
    while b"\r\n\r\n" not in head:
        head += sock.recv(4096)
    head, rest = head.split(b"\r\n\r\n", 1)
    assert head.startswith(b"HTTP/1.1 101 ")
    connected.wait()
    stream = FrameStream(LINE)
    stream.feed(rest)
    buffer = bytearray(1 << 20)
    try:
        while n := sock.recv_into(buffer):
            stream.feed(bytes(buffer[:n]))
    except ConnectionResetError:
        pass
    sock.close()
    results[index] = stream


@pytest.mark.parametrize("streaming", [True, False], ids=["flat-out", "quiet"])
def test_device_vanishing_ends_the_program_with_status_1(device, www, streaming):
    bridge = start_bridge(device, www)
    clients = (16 if sanitized(bridge.proc.pid) else 64) if streaming else 8
    results = [None] * clients
    connected = threading.Barrier(clients + 1)
    threads = [
        threading.Thread(target=fanout_client, args=(bridge.port, connected, results, i))
        for i in range(clients)
    ]
    for t in threads:
        t.start()
    connected.wait(timeout=30)
    # Give the last subscriptions a moment to exist before the stream starts.
    time.sleep(0.2)

    if streaming:
        burst = LINE * 2000
        deadline = time.monotonic() + 1.5
        while time.monotonic() < deadline:
            device.write(burst)
    else:
        device.write(LINE * 10)
        time.sleep(0.3)
    device.close()  # the device is gone: the bridge's next read fails

    status = bridge.proc.wait(timeout=20)
    stderr = bridge.proc.stderr.read()
    for t in threads:
        t.join(timeout=20)
    stop_process(bridge.proc)

    assert status == 1, stderr
    # Exactly the one error line, which also means no sanitizer report.
    assert_error_line(stderr)
    assert b"device gone" in stderr or b"Input/output error" in stderr, stderr
    assert all(r is not None and r.whole >= 1 for r in results), results
    endings = [ending_of(r, PTY_CLOSE_SLACK) for r in results]
    if not streaming:
        # Nothing held the connections up: every one got its close frame
        # before the process ended.
        assert endings == ["shutdown"] * clients
    else:
        # A client whose socket is full when the process ends gets cut off.
        print("endings:", {e: endings.count(e) for e in set(endings)})


# --- clients that stop reading, commands that pile up -----------------------

SHORT_LINE = b"0123456789abcde\n"
SHORT_FRAME = text_frame(SHORT_LINE[:-1])
# A client that stops reading first fills the kernel's socket buffers, which
# grow to a few MB on loopback; then it falls behind in the server. This is
# more lines than both together, so every such client is cut off.
STREAM_LINES = 200_000


def subscribed_client(port: int, rcvbuf: int = 0):
    """A raw client past the handshake whose subscription exists: the pong to
    its ping comes from the receiver, which starts after the subscription."""
    sock = socket.socket()
    if rcvbuf:
        # Before connecting, so that the window the server sees stays small.
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    sock.settimeout(30)
    sock.connect(("127.0.0.1", port))
    sock.sendall(HANDSHAKE + ws_frame(PING, b"p"))
    data = b""
    while not (b"\r\n\r\n" in data and data.endswith(b"\x8a\x01p")):
        chunk = sock.recv(4096)
        assert chunk, data
        data += chunk
    assert data.startswith(b"HTTP/1.1 101 "), data
    return sock


def stream_short_lines(bridge, count: int):
    """Writes `count` short lines on the device and returns once a client
    that reads has received every one of them."""
    sock = subscribed_client(bridge.port)
    want = count * len(SHORT_FRAME)
    received = [0]

    def read():
        buffer = bytearray(1 << 20)
        while received[0] < want and (n := sock.recv_into(buffer)):
            received[0] += n

    reader = threading.Thread(target=read)
    reader.start()
    for start in range(0, count, 4096):
        bridge.device.write(SHORT_LINE * min(4096, count - start))
    reader.join(60)
    sock.close()
    assert received[0] == want


def test_clients_that_stop_reading_cost_little_memory_and_are_cut_off(bridge):
    """Clients that stop reading while the device streams short lines: the
    server's memory grows by a few KiB for each, not by its backlog, and each
    is closed with 1008 "Too Slow" after whole frames once it reads again."""
    (bridge.root / "small.txt").write_bytes(SMALL_FILE)
    pid = bridge.proc.pid
    asan = sanitized(pid)
    # Each one holds some MB of kernel socket buffers while it is stalled.
    count = 16 if asan else 100
    # One stalled client first: the log reaches its bound once, and the
    # allocator its working size, before anything is counted.
    stalled = [subscribed_client(bridge.port, rcvbuf=4096)]
    stream_short_lines(bridge, STREAM_LINES)
    start_rss, start_fds = proc_kib(pid, "VmRSS"), fd_count(pid)

    stalled += [subscribed_client(bridge.port, rcvbuf=4096) for _ in range(count)]
    stream_short_lines(bridge, STREAM_LINES)
    grown = proc_kib(pid, "VmRSS") - start_rss
    peak_fds = fd_count(pid)
    print(f"{count} stalled clients: rss +{grown} KiB ({grown / count:.1f} KiB each), "
          f"fds {start_fds}->{peak_fds}")
    # The sanitizer build's RSS says nothing (see the churn test).
    if not asan:
        assert grown < count * 32, (start_rss, grown)

    # Reading a few of them back shows how each one ends; the others go at once.
    for k, sock in enumerate(stalled):
        if k % 10 == 0:
            stream = FrameStream(SHORT_LINE)
            while chunk := sock.recv(1 << 20):
                stream.feed(chunk)
            assert ending_of(stream) == "too slow", k
        sock.close()
    assert settle(pid, start_fds - 1) <= start_fds - 1
    assert_still_serves(bridge)


def test_large_commands_wait_in_bounded_memory_and_reach_the_device_in_order(bridge):
    """Commands of 1 MB each, sent faster than the port takes them: the queue
    holds a few MiB of them and the client waits, so the server's memory does
    not grow with their number; every byte reaches the device, in order."""
    pid = bridge.proc.pid
    asan = sanitized(pid)
    count = 8 if asan else 24
    size = 1_000_000
    texts = [f"{i:06d}".ljust(size, chr(ord("a") + i % 26)) for i in range(count)]
    expected = b"".join(t.encode() + b"\n" for t in texts)
    received = bytearray()

    def read_device():
        deadline = time.monotonic() + 60
        while len(received) < len(expected) and time.monotonic() < deadline:
            if select.select([bridge.device.master], [], [], 1)[0]:
                try:
                    received.extend(os.read(bridge.device.master, 1 << 20))
                except BlockingIOError:
                    pass

    async def send_all():
        # No keep-alive pings: a client held back is not read, pongs included.
        async with websockets.connect(bridge.ws_url, max_size=None, ping_interval=None) as ws:
            for t in texts:
                await ws.send(json.dumps({"type": "text", "value": t}))
            while reader.is_alive():
                await asyncio.sleep(0.05)

    start_rss = proc_kib(pid, "VmRSS")
    reader = threading.Thread(target=read_device)
    reader.start()
    sender = threading.Thread(target=asyncio.run, args=(send_all(),))
    sender.start()
    peak = start_rss
    while reader.is_alive():
        peak = max(peak, proc_kib(pid, "VmRSS"))
        time.sleep(0.02)
    sender.join(10)

    assert len(received) == len(expected)
    assert received == expected
    print(f"{count} commands of {size} bytes: rss peak +{peak - start_rss} KiB")
    if not asan:
        assert peak - start_rss < 20 * 1024, (start_rss, peak)
