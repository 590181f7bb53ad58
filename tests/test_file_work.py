"""Large files as an attacker asks for them: hashing and reading a file runs
off the thread that serves the serial port and the sockets, one connection
cannot keep the hashing slots from the others, and a request whose client
went away (a reset HTTP/2 stream, a closed HTTP/1.1 connection) abandons the
hashing it started or waits for. Sparse files make the large files cheap to
create; hashing still reads every byte (a few seconds per GiB)."""

import asyncio
import base64
import hashlib
import json
import re
import selectors
import socket
import struct
import subprocess
import threading
import time

import pytest
import websockets

from conftest import start_bridge, stop_process
from helpers import HTTP2_PREFACE, h2_frame

INDEX = b"<p>small</p>\n"


def zero_tag(size: int) -> str:
    md5 = hashlib.md5()
    chunk = bytes(1 << 20)
    for _ in range(size >> 20):
        md5.update(chunk)
    md5.update(bytes(size & ((1 << 20) - 1)))
    return base64.b64encode(md5.digest()).decode()


@pytest.fixture
def site(www):
    (www / "index.html").write_bytes(INDEX)
    return www


def sparse(www, name, size):
    with open(www / name, "wb") as f:
        f.truncate(size)
    return size


def curl(*args, timeout=60):
    return subprocess.run(["curl", "-sS", *args], capture_output=True, timeout=timeout, check=True).stdout


# ---------------------------------------------------------------- the serving thread stays free


def test_device_lines_keep_flowing_while_a_large_file_is_hashed_and_sent(device, site):
    size = sparse(site, "big.bin", 512 << 20)
    tag = zero_tag(size)
    bridge = start_bridge(device, site)
    stop = threading.Event()

    def device_lines():
        n = 0
        while not stop.is_set():
            device.write(b"line %d\n" % n)
            n += 1
            time.sleep(0.01)

    def requests(results):
        url = bridge.url + "/big.bin"
        start = time.monotonic()
        heads = [subprocess.Popen(["curl", "-sS", *p, "-I", url], stdout=subprocess.PIPE)
                 for p in ([], ["--http2-prior-knowledge"])]
        gets = [subprocess.Popen(["curl", "-sS", *p, "-o", "/dev/null", "-w", "%{size_download}", url],
                                 stdout=subprocess.PIPE)
                for p in ([], ["--http2-prior-knowledge"])]
        # A small file meanwhile: its work does not wait for the hashing.
        small = time.monotonic()
        results["small"] = curl(bridge.url + "/index.html")
        results["small took"] = time.monotonic() - small
        results["heads"] = [p.communicate(timeout=120)[0] for p in heads]
        results["gets"] = [p.communicate(timeout=120)[0] for p in gets]
        results["took"] = time.monotonic() - start

    async def client(results):
        async with websockets.connect(bridge.ws_url, open_timeout=10) as ws:
            arrivals = []
            # The first line shows the client is subscribed; then the requests.
            await asyncio.wait_for(ws.recv(), 10)
            worker = threading.Thread(target=requests, args=(results,))
            worker.start()
            while worker.is_alive():
                try:
                    message = json.loads(await asyncio.wait_for(ws.recv(), 10))
                except asyncio.TimeoutError:
                    break
                arrivals.append(time.monotonic())
                assert message["value"].startswith("line ")
            worker.join()
            return arrivals

    writer = threading.Thread(target=device_lines)
    writer.start()
    try:
        results = {}
        arrivals = asyncio.run(client(results))
    finally:
        stop.set()
        writer.join()
        stop_process(bridge.proc)

    for head in results["heads"]:
        assert re.search(rb"(?im)^etag: (\S+)", head)[1] == tag.encode(), head
    assert results["gets"] == [str(size).encode()] * 2
    assert results["small"] == INDEX
    # The whole run took long enough for a stall to show.
    assert results["took"] > 0.5, results["took"]
    gaps = [b - a for a, b in zip(arrivals, arrivals[1:])]
    print(f"\nhashing and sending took {results['took']:.2f} s; {len(arrivals)} lines, "
          f"largest gap {max(gaps) * 1000:.1f} ms; small file in {results['small took'] * 1000:.1f} ms")
    # Lines come every 10 ms; a bound that a loaded machine keeps, far below
    # the seconds a hash on the serving thread would take.
    assert max(gaps) < 0.25, max(gaps)
    assert results["small took"] < 1.0, results["small took"]


# ---------------------------------------------------------------- abandoned requests


def h2_head_request(stream: int, path: str) -> bytes:
    """HEADERS for HEAD `path` (END_STREAM | END_HEADERS), literal HPACK
    fields without indexing or Huffman."""
    def literal(index, value):
        return bytes([index, len(value)]) + value.encode()
    block = literal(2, "HEAD") + b"\x86" + literal(4, path) + literal(1, "localhost")
    return h2_frame(0x1, 0x5, stream, block)


def h2_reset(stream: int) -> bytes:
    return h2_frame(0x3, 0x0, stream, struct.pack("!I", 0x8))  # CANCEL


def read_h2_headers(sock, stream: int, timeout: float) -> bytes:
    """The header block of the first HEADERS frame on `stream`."""
    sock.settimeout(timeout)
    data = b""
    while True:
        while len(data) >= 9:
            length = int.from_bytes(data[:3], "big")
            if len(data) < 9 + length:
                break
            kind, sid = data[3], int.from_bytes(data[5:9], "big") & 0x7FFFFFFF
            payload, data = data[9:9 + length], data[9 + length:]
            if kind == 0x1 and sid == stream:
                return payload
        chunk = sock.recv(65536)
        assert chunk, "connection closed"
        data += chunk


def server_cpu_seconds(pid: int) -> float:
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / 100


PAIRS = 100


def test_reset_http2_streams_abandon_their_hashing(device, site):
    sparse(site, "big.bin", 128 << 20)
    bridge = start_bridge(device, site)
    try:
        with socket.create_connection(("127.0.0.1", bridge.port), timeout=10) as s:
            attack = HTTP2_PREFACE + h2_frame(0x4, 0, 0)
            for n in range(PAIRS):
                attack += h2_head_request(2 * n + 1, "/big.bin") + h2_reset(2 * n + 1)
            cpu = server_cpu_seconds(bridge.proc.pid)
            start = time.monotonic()
            s.sendall(attack)
            # Then one that stays: it is answered after one hash, not after
            # the hundred that nobody waits for any more.
            last = 2 * PAIRS + 1
            s.sendall(h2_head_request(last, "/big.bin"))
            block = read_h2_headers(s, last, timeout=60)
            took = time.monotonic() - start
            cpu = server_cpu_seconds(bridge.proc.pid) - cpu
        # The answer starts with ":status: 200" from the static table.
        assert block[0] == 0x88
        print(f"\nanswered after {took:.2f} s; server CPU {cpu:.2f} s")
        # One hash of 128 MiB takes about half a second; a hundred, a minute.
        assert took < 10, took
        assert raw_index(bridge) == INDEX
    finally:
        stop_process(bridge.proc)


def raw_index(bridge) -> bytes:
    return curl("--max-time", "10", bridge.url + "/index.html")


def test_closed_http1_connections_abandon_their_hashing(device, site):
    sparse(site, "big.bin", 128 << 20)
    bridge = start_bridge(device, site)
    try:
        start = time.monotonic()
        for _ in range(40):
            with socket.create_connection(("127.0.0.1", bridge.port), timeout=10) as s:
                s.sendall(b"HEAD /big.bin HTTP/1.1\r\nHost: x\r\n\r\n")
        head = curl("-I", "--max-time", "60", bridge.url + "/big.bin")
        took = time.monotonic() - start
        assert head.startswith(b"HTTP/1.1 200"), head
        print(f"\nanswered after {took:.2f} s")
        # Forty hashes would take twenty seconds; one takes half of one.
        assert took < 8, took
    finally:
        stop_process(bridge.proc)


# ---------------------------------------------------------------- several connections at once


class H2Client:
    """A hand-made HTTP/2 connection that sends HEAD requests and sees which
    of its streams are answered."""

    def __init__(self, port: int):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.sock.sendall(HTTP2_PREFACE + h2_frame(0x4, 0, 0))
        self.data = b""

    def head(self, *requests):
        """HEAD requests, given as (stream, path), in one write."""
        self.sock.sendall(b"".join(h2_head_request(stream, path) for stream, path in requests))

    def answered(self):
        """(stream, first byte of the header block) of each HEADERS frame
        whole in what was read so far."""
        found = []
        while len(self.data) >= 9:
            length = int.from_bytes(self.data[:3], "big")
            if len(self.data) < 9 + length:
                break
            kind, sid = self.data[3], int.from_bytes(self.data[5:9], "big") & 0x7FFFFFFF
            payload, self.data = self.data[9:9 + length], self.data[9 + length:]
            if kind == 0x1:
                found.append((sid, payload[:1]))
        return found

    def close(self):
        self.sock.close()


def answer_order(clients, until, timeout=120):
    """(client name, stream) of the answers from `clients` (name: H2Client)
    in the order they arrive, until `until(order)` holds. Each answer must be
    a 200 (":status: 200" from the static table)."""
    order = []
    with selectors.DefaultSelector() as selector:
        for name, client in clients.items():
            selector.register(client.sock, selectors.EVENT_READ, name)
        deadline = time.monotonic() + timeout
        while not until(order):
            assert time.monotonic() < deadline, order
            for key, _ in selector.select(1):
                chunk = key.fileobj.recv(65536)
                assert chunk, f"{key.data}: connection closed"
                client = clients[key.data]
                client.data += chunk
                for stream, status in client.answered():
                    assert status == b"\x88", (key.data, stream, status)
                    order.append((key.data, stream))
    return order


def test_one_connection_cannot_keep_every_hashing_slot_from_another(device, site):
    for n in range(8):
        sparse(site, f"a{n}.bin", 256 << 20)
    sparse(site, "b.bin", 1 << 20)
    bridge = start_bridge(device, site)
    a, b = H2Client(bridge.port), H2Client(bridge.port)
    try:
        a.head(*[(2 * n + 1, f"/a{n}.bin") for n in range(8)])
        # Long enough for A's first two to hold both slots and the rest to wait.
        time.sleep(0.5)
        b.head((1, "/b.bin"))
        order = answer_order({"a": a, "b": b}, until=lambda got: ("b", 1) in got)
    finally:
        a.close()
        b.close()
        stop_process(bridge.proc)
    first_of_a = [name for name, _ in order].index("b")
    print(f"\nB answered after {first_of_a} of A's eight")
    # B takes the first slot that frees: A's two in the slots may finish
    # together, but none that waited goes before B.
    assert first_of_a <= 2, order


HTTP1_HEAD = b"HEAD /huge.bin HTTP/1.1\r\nHost: x\r\n\r\n"


class Http2Victim:
    """A request for huge.bin on an HTTP/2 connection of its own, abandoned
    by resetting its stream."""

    def __init__(self, port: int, at_once: bool):
        self.client = H2Client(port)
        request = h2_head_request(1, "/huge.bin")
        # Reset in the same write: before the handler ever runs.
        self.client.sock.sendall(request + h2_reset(1) if at_once else request)

    def leave(self):
        self.client.sock.sendall(h2_reset(1))

    def close(self):
        self.client.close()


class Http1Victim:
    """A request for huge.bin on an HTTP/1.1 connection of its own,
    abandoned by closing the connection."""

    def __init__(self, port: int, at_once: bool):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.sock.sendall(HTTP1_HEAD)
        if at_once:
            # Closed before the handler looks at the connection.
            self.sock.close()

    def leave(self):
        self.sock.close()

    def close(self):
        self.sock.close()


@pytest.mark.parametrize("victim", [Http2Victim, Http1Victim], ids=["http2-reset", "http1-close"])
@pytest.mark.parametrize(
    "holders, victims, leave_after",
    [
        # Gone before its handler runs.
        ((2 << 30,), 1, None),
        # Gone while its file is hashed, in the slot the holder left free.
        ((2 << 30,), 1, 0.5),
        # Gone while it waits for a slot: the holder's connection has both,
        # and two victims wait, so that both slots would go to them.
        ((512 << 20, 2 << 30), 2, 0.5),
    ],
    ids=["before-the-handler", "during-hashing", "queued-for-a-slot"],
)
def test_a_client_that_leaves_gives_its_hashing_slot_back(device, site, victim, holders, victims, leave_after):
    """The holder's connection asks for files that take seconds to hash; the
    victims ask for one that takes half a minute and leave. A request that
    comes after them for a file that needs a slot must be answered in the
    first slot that frees, before the holder's last answer: if a victim's
    hashing ran on, or a victim still waited in line, the slot would be
    theirs."""
    for n, size in enumerate(holders):
        sparse(site, f"held{n}.bin", size)
    sparse(site, "huge.bin", 8 << 30)
    sparse(site, "after.bin", 1 << 20)
    bridge = start_bridge(device, site)
    holder, after = H2Client(bridge.port), H2Client(bridge.port)
    left = []
    try:
        cpu = server_cpu_seconds(bridge.proc.pid)
        holder.head(*[(2 * n + 1, f"/held{n}.bin") for n in range(len(holders))])
        time.sleep(0.3)  # the holder's requests are in the slots first
        left = [victim(bridge.port, at_once=leave_after is None) for _ in range(victims)]
        if leave_after is not None:
            time.sleep(leave_after)
            for v in left:
                v.leave()
        time.sleep(0.2)
        after.head((1, "/after.bin"))
        last = ("holder", 2 * len(holders) - 1)
        order = answer_order({"holder": holder, "after": after},
                             until=lambda got: ("after", 1) in got or last in got)
        # Once the holder leaves too, nobody waits for any hash.
        holder.close()
        idle_after = seconds_until_idle(bridge.proc.pid, within=10)
        cpu = server_cpu_seconds(bridge.proc.pid) - cpu
    finally:
        for v in left:
            v.close()
        holder.close()
        after.close()
        stop_process(bridge.proc)
    print(f"\norder {order}; idle {idle_after} s after the holder left; server CPU {cpu:.2f} s")
    assert ("after", 1) in order, order
    # A victim's hash running on would keep a thread busy for half a minute.
    assert idle_after is not None


def seconds_until_idle(pid: int, within: float):
    """How long until the server spends less than a fifth of a second's CPU
    time in a second (sampled by halves); None when it does not within
    `within` seconds."""
    start = time.monotonic()
    before = server_cpu_seconds(pid)
    while time.monotonic() - start < within:
        time.sleep(0.5)
        now = server_cpu_seconds(pid)
        if now - before < 0.1:
            return round(time.monotonic() - start, 1)
        before = now
    return None
