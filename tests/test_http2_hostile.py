"""HTTP/2 driven by a hostile client, frame by frame: header blocks that
expand to far more than they cost to send, the limits the server announces,
and streams held open behind a closed flow-control window. The server must
keep its memory and descriptors in bounds and go on serving everyone else.
(The unit tests show the idle time-out's rules with a short limit; one slow
test here shows them at the real 30 seconds, beside HTTP/1.1.)"""

import os
import select
import socket
import struct
import subprocess
import time

import pytest

from helpers import HTTP2_PREFACE, fd_count, h2_frame, proc_kib, sanitized

DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = 0, 1, 3, 4, 6, 7, 8, 9
END_STREAM, ACK, END_HEADERS = 0x1, 0x1, 0x4
SETTING_IDS = {"header_table_size": 1, "max_concurrent_streams": 3, "initial_window_size": 4,
               "max_header_list_size": 6}
REFUSED_STREAM, ENHANCE_YOUR_CALM = 7, 11

# What the server announces.
MAX_STREAMS = 8
HEADER_TABLE_SIZE = 4096
HEADER_LIST_LIMIT = 8192

INDEX = b"<!doctype html><title>hostile</title>\n"
TOO_LARGE = b"Request Header Fields Too Large"  # the body of the 431 answer
BIG = 256 * 1024


def settings_frame(**values) -> bytes:
    return h2_frame(SETTINGS, 0, 0, b"".join(struct.pack("!HI", SETTING_IDS[k], v) for k, v in values.items()))


# --- HPACK by hand: no Huffman coding --------------------------------------


def hpack_int(value: int, prefix_bits: int, first: int) -> bytes:
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first | value])
    out = bytearray([first | limit])
    value -= limit
    while value >= 128:
        out.append(0x80 | (value & 0x7F))
        value >>= 7
    out.append(value)
    return bytes(out)


def hpack_str(s: bytes) -> bytes:
    return hpack_int(len(s), 7, 0) + s


def literal(name: bytes, value: bytes) -> bytes:
    """A field with a new name, not added to the table."""
    return b"\x00" + hpack_str(name) + hpack_str(value)


def indexed_literal(name: bytes, value: bytes) -> bytes:
    """A field with a new name, added to the table (as entry 62 of the index)."""
    return b"\x40" + hpack_str(name) + hpack_str(value)


def get_block(path: bytes, extra: bytes = b"") -> bytes:
    # :method GET and :scheme http from the static table, :path and
    # :authority as literals with indexed names.
    return b"\x82\x86" + b"\x04" + hpack_str(path) + b"\x01" + hpack_str(b"localhost") + extra


def header_list_size(path: bytes, extra_fields=()) -> int:
    """As SETTINGS_MAX_HEADER_LIST_SIZE counts: name, value and 32 per field."""
    fields = [(b":method", b"GET"), (b":scheme", b"http"), (b":path", path),
              (b":authority", b"localhost"), *extra_fields]
    return sum(len(n) + len(v) + 32 for n, v in fields)


def header_block_frames(stream: int, block: bytes, pieces: int, end_stream=True) -> bytes:
    """HEADERS and pieces - 1 CONTINUATION frames that carry `block`."""
    size = -(-len(block) // pieces)
    chunks = [block[i * size:(i + 1) * size] for i in range(pieces)]
    out = b""
    for i, chunk in enumerate(chunks):
        flags = END_HEADERS if i == pieces - 1 else 0
        if i == 0:
            out += h2_frame(HEADERS, flags | (END_STREAM if end_stream else 0), stream, chunk)
        else:
            out += h2_frame(CONTINUATION, flags, stream, chunk)
    return out


class Client:
    """One HTTP/2 connection spoken frame by frame."""

    def __init__(self, port: int, **settings):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.buffer = b""
        self.closed = False
        self.send(HTTP2_PREFACE + settings_frame(**settings))

    def send(self, data: bytes):
        self.sock.sendall(data)

    def frame(self, timeout: float = 10.0):
        """The next (type, flags, stream, payload), or None at the end of the
        connection or the time-out (`closed` tells which)."""
        deadline = time.monotonic() + timeout
        while True:
            if len(self.buffer) >= 9:
                length = int.from_bytes(self.buffer[:3], "big")
                if len(self.buffer) >= 9 + length:
                    kind, flags = self.buffer[3], self.buffer[4]
                    stream = struct.unpack("!I", self.buffer[5:9])[0] & 0x7FFFFFFF
                    payload = self.buffer[9:9 + length]
                    self.buffer = self.buffer[9 + length:]
                    return kind, flags, stream, payload
            left = deadline - time.monotonic()
            if self.closed or left <= 0 or not select.select([self.sock], [], [], left)[0]:
                return None
            try:
                chunk = self.sock.recv(65536)
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                self.closed = True
            self.buffer += chunk

    def handshake(self):
        """Waits for the server's settings, acknowledges them and waits for
        the acknowledgement of ours; returns the server's settings."""
        announced = None
        acknowledged = False
        while announced is None or not acknowledged:
            f = self.frame()
            assert f is not None, "no settings from the server"
            kind, flags, _, payload = f
            if kind == SETTINGS and flags & ACK:
                acknowledged = True
            elif kind == SETTINGS:
                announced = dict(struct.unpack("!HI", payload[i:i + 6]) for i in range(0, len(payload), 6))
                self.send(h2_frame(SETTINGS, ACK, 0))
        return announced

    def responses(self, streams, timeout: float = 10.0):
        """Reads until every stream in `streams` has ended or been reset:
        {stream: body} for answers, {stream: ("reset", code)} for resets. (The
        bodies tell our responses apart; their heads would need a full HPACK
        decoder.)"""
        bodies, done = {}, {}
        deadline = time.monotonic() + timeout
        while set(done) < set(streams):
            f = self.frame(max(0.0, deadline - time.monotonic()))
            assert f is not None, f"connection ended or stalled; so far {done}"
            kind, flags, stream, payload = f
            if kind == DATA:
                bodies[stream] = bodies.get(stream, b"") + payload
            elif kind == RST_STREAM:
                done[stream] = ("reset", struct.unpack("!I", payload)[0])
            elif kind == GOAWAY:
                raise AssertionError(f"GOAWAY {payload!r}")
            if kind in (HEADERS, DATA) and flags & END_STREAM:
                done[stream] = bodies.get(stream, b"")
        return done

    def close(self):
        self.sock.close()


@pytest.fixture
def site(bridge):
    (bridge.root / "index.html").write_bytes(INDEX)
    (bridge.root / "big.bin").write_bytes(os.urandom(BIG))
    return bridge


# --- header lists ------------------------------------------------------------


def test_header_bomb_is_reset_without_growing_memory(site):
    """One 4 KiB entry in the HPACK table, then header blocks of 128 KiB that
    name it nearly 127,000 times each (half a gigabyte once decoded), on two
    streams left open."""
    pid = site.proc.pid
    c = Client(site.port)
    assert c.handshake()[SETTING_IDS["max_header_list_size"]] == HEADER_LIST_LIMIT
    c.send(h2_frame(HEADERS, END_HEADERS | END_STREAM, 1, get_block(b"/index.html")))
    assert c.responses([1]) == {1: INDEX}
    idle_rss = proc_kib(pid, "VmRSS")
    peak_before = proc_kib(pid, "VmHWM")

    entry = b"b" * (HEADER_TABLE_SIZE - len(b"x-bomb") - 32)
    frames = 8  # HEADERS and 7 CONTINUATION frames of 16 KiB, the default largest frame
    for stream in (3, 5):
        prefix = get_block(b"/index.html", indexed_literal(b"x-bomb", entry))
        block = prefix + b"\xbe" * (frames * 16384 - len(prefix))
        c.send(header_block_frames(stream, block, frames, end_stream=False))
    answers = c.responses([3, 5], timeout=30)
    # The same connection goes on: its HPACK state is intact.
    c.send(h2_frame(HEADERS, END_HEADERS | END_STREAM, 7, get_block(b"/index.html")))
    answers.update(c.responses([7]))
    peak_after = proc_kib(pid, "VmHWM")
    rss_after = proc_kib(pid, "VmRSS")
    c.close()

    reset = ("reset", ENHANCE_YOUR_CALM)
    assert answers == {3: reset, 5: reset, 7: INDEX}
    print(f"header bomb: rss idle {idle_rss} KiB, after {rss_after} KiB; "
          f"peak {peak_before} -> {peak_after} KiB")
    # The sanitizer build's quarantine and shadow memory make its RSS say nothing.
    if not sanitized(pid):
        assert peak_after <= peak_before + 4096, (idle_rss, peak_before, peak_after)


BOUNDARY_PAD = HEADER_LIST_LIMIT - header_list_size(b"/index.html", [(b"x-pad", b"")])


def continuation_block(frames: int) -> bytes:
    return header_block_frames(1, get_block(b"/index.html", literal(b"x-pad", b"p" * 90)), frames)


def big_fields(count: int) -> bytes:
    return b"".join(literal(b"x-big-%d" % i, b"b" * 15000) for i in range(count))


@pytest.mark.parametrize("request_frames, expected", [
    # Header lists at the limit, and one byte over it.
    (h2_frame(HEADERS, END_HEADERS | END_STREAM, 1,
           get_block(b"/index.html", literal(b"x-pad", b"p" * BOUNDARY_PAD))), INDEX),
    (h2_frame(HEADERS, END_HEADERS | END_STREAM, 1,
           get_block(b"/index.html", literal(b"x-pad", b"p" * (BOUNDARY_PAD + 1)))),
     TOO_LARGE),
    # Many small fields over the limit, though each is small.
    (h2_frame(HEADERS, END_HEADERS | END_STREAM, 1,
           get_block(b"/index.html", b"".join(literal(b"x-%d" % i, b"v") for i in range(300)))),
     TOO_LARGE),
    # Far over the limit (75 KB) the stream is reset at once.
    (header_block_frames(1, get_block(b"/index.html", big_fields(5)), 5), ("reset", ENHANCE_YOUR_CALM)),
    # Trailers are counted too.
    (h2_frame(HEADERS, END_HEADERS, 1, get_block(b"/index.html")) +
     h2_frame(HEADERS, END_HEADERS | END_STREAM, 1, literal(b"x-trailer", b"t" * HEADER_LIST_LIMIT)),
     ("reset", ENHANCE_YOUR_CALM)),
    # A header block in 8 CONTINUATION frames is served; one more ends the connection.
    (continuation_block(9), INDEX),
    (continuation_block(10), "closed"),
    # The HPACK table may not grow past the announced size.
    (h2_frame(HEADERS, END_HEADERS | END_STREAM, 1,
           hpack_int(HEADER_TABLE_SIZE, 5, 0x20) + get_block(b"/index.html")), INDEX),
    (h2_frame(HEADERS, END_HEADERS | END_STREAM, 1,
           hpack_int(HEADER_TABLE_SIZE + 1, 5, 0x20) + get_block(b"/index.html")), "closed"),
], ids=["list at the limit", "list one byte over", "many small fields", "list far over",
        "trailers over", "8 continuations",
        "9 continuations", "table at its size", "table over its size"])
def test_header_limits(site, request_frames, expected):
    c = Client(site.port)
    c.handshake()
    c.send(request_frames)
    if expected == "closed":
        while c.frame() is not None:
            pass
        assert c.closed
    else:
        assert c.responses([1]) == {1: expected}
    c.close()
    assert_serves(site)


def assert_serves(bridge):
    out = subprocess.run(["curl", "-sS", "--http2-prior-knowledge", bridge.url + "/index.html"],
                         capture_output=True, timeout=30, check=True).stdout
    assert out == INDEX


# --- streams held open -------------------------------------------------------


def test_streams_stalled_by_a_zero_window_are_bounded(site):
    """Five connections that open no flow-control window ask for 20 files
    each at once and keep pinging: each gets 8 streams, holding a file each,
    and the rest refused; everyone else is still served."""
    pid = site.proc.pid
    before = fd_count(pid)
    wanted = 20
    clients = []
    for _ in range(5):
        c = Client(site.port, initial_window_size=0)
        # Sent at once, before the server's settings can have arrived.
        c.send(b"".join(h2_frame(HEADERS, END_HEADERS | END_STREAM, 2 * i + 1, get_block(b"/big.bin"))
                        for i in range(wanted)))
        clients.append(c)

    for c in clients:
        heads, resets = set(), {}
        while len(heads) + len(resets) < wanted:
            f = c.frame()
            assert f is not None, (heads, resets)
            kind, _, stream, payload = f
            assert kind != DATA
            if kind == HEADERS:
                heads.add(stream)
            elif kind == RST_STREAM:
                resets[stream] = struct.unpack("!I", payload)[0]
        assert heads == {2 * i + 1 for i in range(MAX_STREAMS)}
        assert set(resets.values()) == {REFUSED_STREAM}
        c.send(h2_frame(PING, 0, 0, b"stalling"))
    for c in clients:
        while (f := c.frame()) is not None and f[0] != PING:
            pass
        assert f is not None and f[0] == PING and f[1] & ACK

    held = fd_count(pid)
    assert held <= before + len(clients) * (1 + MAX_STREAMS), (before, held)
    assert_serves(site)
    out = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", site.url + "/big.bin"],
                         capture_output=True, timeout=30, check=True, text=True).stdout
    assert out == "200"
    print(f"zero-window flood: fds {before} -> {held} with {len(clients)} connections")

    for c in clients:
        c.close()
    deadline = time.monotonic() + 10
    while fd_count(pid) > before and time.monotonic() < deadline:
        time.sleep(0.05)
    assert fd_count(pid) <= before


# --- clients that take nothing ----------------------------------------------

HUGE = 20 * 1024 * 1024
PROC_TCP_ESTABLISHED = "01"  # the state column of /proc/net/tcp, in hex


def server_end_state(server_port: int, client: socket.socket) -> str:
    """The TCP state of the server's end of `client`'s connection, as
    /proc/net/tcp gives it; it leaves ESTABLISHED the moment the server shuts
    the connection down, even while its last bytes cannot be delivered."""
    client_port = client.getsockname()[1]
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            local, remote, state = line.split()[1:4]
            if int(local.split(":")[1], 16) == server_port and int(remote.split(":")[1], 16) == client_port:
                return state
    return "gone"


def socket_taking_nothing(port: int) -> socket.socket:
    """A connection whose receive buffer is 4 KiB and never read."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    return s


@pytest.mark.slow
def test_clients_that_take_nothing_are_closed_31_to_33_seconds_after_their_last_byte(site):
    """Slow (about 33 s). Clients ask for a 20 MiB file and take nothing of
    it (HTTP/1.1, and HTTP/2 with every window open), or stall an HTTP/2
    response behind a zero window while they ping 100 times a second and read
    every answer. Each holds a file and its send queue; each is closed the
    limit and the check's second after the last response byte it took, plus
    at most the second between two looks at the send queue, not a limit later.
    (The test sees each of these moments late, if anything: the bounds are
    taken from the side that keeps them sound.)"""
    (site.root / "huge.bin").write_bytes(bytes(HUGE))
    pid = site.proc.pid
    fds_before = fd_count(pid)
    rss_before = proc_kib(pid, "VmRSS")
    widest = settings_frame(initial_window_size=0x7FFFFFFF) + h2_frame(
        WINDOW_UPDATE, 0, 0, struct.pack("!I", 0x7FFFFFFF - 65535))
    # When each asked: the server cannot have sent it anything it takes
    # before, so no close may come sooner than the limit and the second after.
    asked = {}
    silent = {}  # name -> socket that takes nothing
    for i in range(4):
        s = silent[f"http1 {i}"] = socket_taking_nothing(site.port)
        asked[f"http1 {i}"] = time.monotonic()
        s.sendall(b"GET /huge.bin HTTP/1.1\r\nHost: x\r\n\r\n")
        s = silent[f"http2 {i}"] = socket_taking_nothing(site.port)
        asked[f"http2 {i}"] = time.monotonic()
        s.sendall(HTTP2_PREFACE + widest + h2_frame(HEADERS, END_HEADERS | END_STREAM, 1, get_block(b"/huge.bin")))
    pingers = {}
    for i in range(4):
        c = pingers[f"pinger {i}"] = Client(site.port, initial_window_size=0)
        asked[f"pinger {i}"] = time.monotonic()
        c.send(h2_frame(HEADERS, END_HEADERS | END_STREAM, 1, get_block(b"/big.bin")))

    # When, at the latest, each client took its last response bytes: for those
    # that take nothing, the first that arrived (the rest fill their buffers
    # within moments); for the pingers, the response head.
    last_taken, ended = {}, {}
    fds_held = rss_held = 0
    start = time.monotonic()
    while len(ended) < len(silent) + len(pingers) and time.monotonic() - start < 45:
        now = time.monotonic()
        readable = select.select(list(silent.values()), [], [], 0)[0]
        for name, s in silent.items():
            if name not in last_taken and s in readable:
                last_taken[name] = now
        for name, c in pingers.items():
            if name in ended:
                continue
            c.send(h2_frame(PING, 0, 0, b"pingping"))
            while (f := c.frame(0.001)) is not None:
                if f[0] == HEADERS:
                    last_taken[name] = time.monotonic()
        for name, s in [*silent.items(), *((n, c.sock) for n, c in pingers.items())]:
            if name not in ended and server_end_state(site.port, s) != PROC_TCP_ESTABLISHED:
                ended[name] = time.monotonic()
        fds_held = max(fds_held, fd_count(pid))
        rss_held = max(rss_held, proc_kib(pid, "VmRSS"))
        time.sleep(max(0.0, now + 0.01 - time.monotonic()))

    try:
        assert set(ended) == set(silent) | set(pingers), sorted(ended)
        assert set(last_taken) == set(ended), sorted(last_taken)
        after = {name: round(ended[name] - last_taken[name], 2) for name in ended}
        print(f"closed this long after the last byte taken: {after}; "
              f"fds {fds_before} -> {fds_held}, rss {rss_before} -> {rss_held} KiB")
        for name in ended:
            assert ended[name] - asked[name] >= 31, (name, ended[name] - asked[name])
            assert after[name] <= 33, (name, after[name])
        # Each held its connection and, but for the HTTP/1.1 ones once their
        # file was open, a file; all of it is given back.
        assert fds_held <= fds_before + 2 * (len(silent) + len(pingers)), (fds_before, fds_held)
        deadline = time.monotonic() + 10
        while fd_count(pid) > fds_before and time.monotonic() < deadline:
            time.sleep(0.05)
        assert fd_count(pid) <= fds_before
        assert_serves(site)
    finally:
        for s in silent.values():
            s.close()
        for c in pingers.values():
            c.close()


# --- ordinary clients --------------------------------------------------------


def test_ordinary_clients_are_served_in_full(site):
    """Clients that take the server's settings as they come: h2load with as
    many streams in flight as the server allows, and curl fetching in
    parallel."""
    urls = [site.url + "/index.html", site.url + "/big.bin"]
    out = subprocess.run(["h2load", "-n", "400", "-c", "4", "-m", str(MAX_STREAMS), *urls],
                         capture_output=True, timeout=120, check=True, text=True).stdout
    assert "400 succeeded, 0 failed, 0 errored, 0 timeout" in out, out
    assert "status codes: 400 2xx" in out, out

    args = []
    for i in range(20):
        args += ["-o", "/dev/null", f"{site.url}/big.bin?{i}"]
    out = subprocess.run(["curl", "-sS", "--http2-prior-knowledge", "--parallel", "--parallel-immediate",
                          "-w", "%{http_code} %{size_download}\n", *args],
                         capture_output=True, timeout=60, check=True, text=True).stdout
    assert out.splitlines() == [f"200 {BIG}"] * 20
