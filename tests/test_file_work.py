"""Large files as an attacker asks for them: hashing and reading a file runs
off the thread that serves the serial port and the sockets, and a request
whose client went away (a reset HTTP/2 stream, a closed HTTP/1.1 connection)
abandons the hashing it started. Sparse files make the large files cheap to
create; hashing still reads every byte."""

import asyncio
import base64
import hashlib
import json
import re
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
