"""The WebSocket endpoint end to end: the built binary with a pseudo-terminal
as the device, driven by the Python websockets client and, for frames that no
library sends (unmasked frames, bad close payloads, fragments with control
frames between them, oversized messages), by a plain socket."""

import asyncio
import base64
import hashlib
import json
import os
import socket
import struct
import termios
import time

import pytest
import websockets

from conftest import start_bridge, stop_process
from helpers import (BINARY, CLOSE, CONT, HTTP_DATE, PING, PONG, SERVER, TCP_ESTABLISHED, TEXT, assert_ended_cleanly,
                     close_payload, parse_head, run, tcp_state, upgrade_request, ws_frame)

LIMIT = 1024 * 1024  # largest incoming message


# --- a small client of our own ----------------------------------------------


class RawWs:
    """A WebSocket client on a plain blocking socket."""

    def __init__(self, port, target="/serial", rcvbuf=None, timeout=10):
        self.sock = socket.socket()
        if rcvbuf:
            # Set before connecting, so the window the server sees stays small.
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(timeout)
        self.sock.connect(("127.0.0.1", port))
        self.buf = b""
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(upgrade_request(target, key=key))
        head = self._read_until(b"\r\n\r\n")
        self.status, self.headers = parse_head(head[:-4])
        assert self.status == "HTTP/1.1 101 Switching Protocols", head
        expected = base64.b64encode(
            hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()
        ).decode()
        assert self.headers["sec-websocket-accept"] == expected

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError("connection closed")
        self.buf += chunk

    def _read_until(self, sep):
        while sep not in self.buf:
            self._fill()
        i = self.buf.index(sep) + len(sep)
        out, self.buf = self.buf[:i], self.buf[i:]
        return out

    def _read(self, n):
        while len(self.buf) < n:
            self._fill()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def send(self, data: bytes):
        self.sock.sendall(data)

    def send_frame(self, opcode, payload=b"", **kw):
        self.send(ws_frame(opcode, payload, **kw))

    def recv_frame(self):
        """(opcode, payload) of the next server frame, which must be whole,
        unmasked and without reserved bits."""
        b0, b1 = self._read(2)
        assert b0 & 0xF0 == 0x80, f"FIN must be set and RSV clear: {b0:#x}"
        assert not b1 & 0x80, "server frames are never masked"
        n = b1 & 0x7F
        if n == 126:
            (n,) = struct.unpack("!H", self._read(2))
        elif n == 127:
            (n,) = struct.unpack("!Q", self._read(8))
        return b0 & 0x0F, self._read(n)

    def recv_close(self):
        """(code, reason) of the close frame that ends the connection; nothing
        may follow it."""
        opcode, payload = self.recv_frame()
        assert opcode == CLOSE, (opcode, payload[:80])
        self.assert_eof()
        return struct.unpack("!H", payload[:2])[0], payload[2:]

    def assert_eof(self):
        assert not self.buf
        try:
            assert self.sock.recv(1) == b""
        except ConnectionResetError:
            pass

    def close(self):
        self.sock.close()


def http_exchange(port, request: bytes, timeout=5):
    """Sends `request` and returns everything the server sends until it
    closes the connection (or `timeout` passes)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(request)
        out = b""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                return out, True
            out += chunk
        return out, False


async def connect(bridge, **kw):
    """A websockets client, subscribed when this returns: the server answers
    pings only once the connection's subscription exists."""
    ws = await websockets.connect(bridge.ws_url, ping_interval=None, **kw)
    await asyncio.wait_for(await ws.ping(), 5)
    return ws


def command(**members) -> str:
    return json.dumps(members, separators=(",", ":"))


def text_message(text: str) -> str:
    """What the server sends for a line: exact bytes, members in this order."""
    return '{"value":' + json.dumps(text, ensure_ascii=False) + ',"type":"text"}'


async def device_read(device, n, timeout=5.0):
    return await asyncio.to_thread(device.read, n, timeout)


def sync_device(device, text="sync"):
    """Waits for the text command `text` to reach the device; every command
    sent before it has been carried out by then."""
    want = text.encode() + b"\n"
    got = device.read(len(want))
    assert got == want


# --- commands reach the device -------------------------------------------------


@pytest.mark.parametrize(
    "kind, payload, wire",
    [
        (TEXT, '{"type":"text","value":"hello"}', b"hello\n"),
        (TEXT, '{"type":"text","value":""}', b"\n"),
        (TEXT, '{"type":"text","value":"\\u00e9\\t\\"a\\nb"}', 'é\t"a\nb\n'.encode()),
        (TEXT, '{"type":"text","value":"raw\ttab"}', b"raw\ttab\n"),
        (TEXT, '{"type":"binary","value":[0,255,65.0,6.5e1,13,10]}', b"\x00\xffAA\r\n"),
        (TEXT, '{"type":"binary","value":[]}', b""),
        (TEXT, '{"type":"esc","value":5}', b"\x1b"),
        (BINARY, ' \r\n\t{"type":"text","value":"as binary"} \n', b"as binary\n"),
        (BINARY, '{"type":"esc"}', b"\x1b"),
    ],
)
def test_command_reaches_device_as_exact_bytes(bridge, kind, payload, wire):
    ws = RawWs(bridge.port)
    ws.send_frame(kind, payload.encode())
    ws.send_frame(TEXT, b'{"type":"text","value":"end"}')
    # Exactly these bytes, and nothing else before the next command's.
    assert bridge.device.read(len(wire) + 4) == wire + b"end\n"
    ws.close()


@pytest.mark.parametrize("speed, flag", [(9600, termios.B9600), (110, termios.B110), (57600, termios.B57600)])
def test_speed_command_sets_the_port_speed(bridge, speed, flag):
    ws = RawWs(bridge.port)
    ws.send_frame(TEXT, command(type="speed", value=speed).encode())
    ws.send_frame(TEXT, command(type="text", value="sync").encode())
    sync_device(bridge.device)
    ispeed, ospeed = termios.tcgetattr(bridge.device._slave)[4:6]
    assert (ispeed, ospeed) == (flag, flag)
    ws.close()


@pytest.mark.parametrize(
    "linefeed, data, lines",
    [
        ("lf", b"ab\r\ncd\n\n", ["ab\r", "cd", ""]),
        ("cr", b"ab\r\ncd\r", ["ab", "\ncd"]),
        ("crlf", b"ab\r\ncd\r\r", ["ab", "cd", ""]),
    ],
)
def test_rxmode_text_splits_device_lines(bridge, linefeed, data, lines):
    async def body():
        ws = await connect(bridge)
        await ws.send(command(type="rxmode", mode="text", linefeed=linefeed))
        await ws.send(command(type="text", value="sync"))
        await asyncio.to_thread(sync_device, bridge.device)
        bridge.device.write(data)
        for line in lines:
            assert await asyncio.wait_for(ws.recv(), 5) == text_message(line)
        await ws.close()

    run(body())


def test_rxmode_binary_sends_chunks_of_at_most_buffsize(bridge):
    data = bytes(range(256)) + b"\n\r"

    async def body():
        ws = await connect(bridge)
        await ws.send(command(type="rxmode", mode="binary", buffsize=4))
        await ws.send(command(type="text", value="sync"))
        await asyncio.to_thread(sync_device, bridge.device)
        bridge.device.write(data)
        got = b""
        while len(got) < len(data):
            message = await asyncio.wait_for(ws.recv(), 5)
            assert isinstance(message, str), "every message is a text frame"
            chunk = json.loads(message)["value"]
            assert 1 <= len(chunk) <= 4
            assert message == '{"value":[' + ",".join(map(str, chunk)) + '],"type":"binary"}'
            got += bytes(chunk)
        assert got == data
        # And back to lines.
        await ws.send(command(type="rxmode", mode="text", linefeed="lf"))
        await ws.send(command(type="text", value="sync"))
        await asyncio.to_thread(sync_device, bridge.device)
        bridge.device.write(b"line\n")
        assert await asyncio.wait_for(ws.recv(), 5) == text_message("line")
        await ws.close()

    run(body())


# --- device data reaches every client -------------------------------------------

LINES = [
    (b"plain", '{"value":"plain","type":"text"}'),
    (b"", '{"value":"","type":"text"}'),
    (b'q" b\\ t\t e\x1b z\x00 d\x7f s/ cr\r', '{"value":"q\\" b\\\\ t\\t e\\u001b z\\u0000 d\x7f s/ cr\\r","type":"text"}'),
    (b"\x08\x0c\x1f", '{"value":"\\u0008\\u000c\\u001f","type":"text"}'),
    (b"\xc3\xa9 \xf0\x9f\x98\x80", '{"value":"é 😀","type":"text"}'),
    (b"\xff x \xe2\x82 \xed\xa0\x80 \xc0\x80", '{"value":"□ x □□ □□□ □□","type":"text"}'),
]


def test_device_lines_reach_every_client_as_exact_text_frames(bridge):
    async def body():
        a, b = await connect(bridge), await connect(bridge)
        bridge.device.write(b"".join(line + b"\n" for line, _ in LINES))
        for ws in (a, b):
            for _, expected in LINES:
                assert await asyncio.wait_for(ws.recv(), 5) == expected
        await a.close()
        await b.close()

    run(body())


def test_two_clients_share_the_port(bridge):
    """Each client's commands run once and in its order; both clients see the
    same messages in the same order."""

    async def body():
        a, b = await connect(bridge), await connect(bridge)
        for i in range(3):
            await a.send(command(type="text", value=f"a{i}"))
            await b.send(command(type="text", value=f"b{i}"))
        written = await device_read(bridge.device, 6 * 3, timeout=5)
        lines = written.decode().split("\n")[:-1]
        assert sorted(lines) == ["a0", "a1", "a2", "b0", "b1", "b2"]
        assert [x for x in lines if x[0] == "a"] == ["a0", "a1", "a2"]
        assert [x for x in lines if x[0] == "b"] == ["b0", "b1", "b2"]
        assert await device_read(bridge.device, 1, timeout=0.5) == b""

        burst = [f"line {i}" for i in range(500)]
        bridge.device.write("".join(x + "\n" for x in burst).encode())
        for ws in (a, b):
            got = [await asyncio.wait_for(ws.recv(), 5) for _ in burst]
            assert got == [text_message(x) for x in burst]
        await a.close()
        await b.close()

    run(body())


def test_later_client_sees_only_later_data(bridge):
    async def body():
        a = await connect(bridge)
        bridge.device.write(b"early\n")
        assert await asyncio.wait_for(a.recv(), 5) == text_message("early")
        b = await connect(bridge)
        bridge.device.write(b"late\n")
        assert await asyncio.wait_for(b.recv(), 5) == text_message("late")
        assert await asyncio.wait_for(a.recv(), 5) == text_message("late")
        await a.close()
        await b.close()

    run(body())


# --- which requests the endpoint takes --------------------------------------------


def assert_server_headers(headers):
    assert headers["server"] == SERVER
    assert HTTP_DATE.match(headers["date"]), headers["date"]


def assert_refusal(raw: bytes, closed: bool, status_line="HTTP/1.1 400 Bad Request", text=b"404 Not Found"):
    """The endpoint's refusal: 400 "Bad Request", body "404 Not Found" unless
    told otherwise, no header of the endpoint's own."""
    head, sep, body = raw.partition(b"\r\n\r\n")
    assert sep and body == text, raw
    status, headers = parse_head(head)
    assert status == status_line
    assert_server_headers(headers)
    assert headers.get("content-length", str(len(text))) == str(len(text))
    assert set(headers) <= {"server", "date", "content-length", "connection"}, headers
    assert closed, "the connection ends after the refusal"


@pytest.mark.parametrize(
    "target, accepted",
    [
        ("/serial", True),
        ("/serial/", True),
        ("/serial/x", True),
        ("/serialport", True),
        ("/serial?x=1", True),
        ("/Serial", False),
        ("/seria", False),
        ("/", False),
        ("/x/serial", False),
        ("/a?/serial", False),
        ("/%73erial", False),
    ],
)
def test_endpoint_path(bridge, target, accepted):
    if accepted:
        ws = RawWs(bridge.port, target)
        assert_server_headers(ws.headers)
        # No sub-protocol although the client offered one, no extensions.
        assert set(ws.headers) == {"upgrade", "connection", "sec-websocket-accept", "server", "date"}
        assert ws.headers["upgrade"].lower() == "websocket"
        ws.send_frame(PING, b"alive")
        assert ws.recv_frame() == (PONG, b"alive")
        ws.close()
    else:
        assert_refusal(*http_exchange(bridge.port, upgrade_request(target)))


@pytest.mark.parametrize(
    "method, target, upgrade, outcome",
    [
        ("GET", "/serial", "WebSocket", "accepted"),
        ("GET", "/serial", "WEBSOCKET", "accepted"),
        ("GET", "/x", "webSocket", "refused"),  # the endpoint's refusal, not the static 404
        ("POST", "/x", "websocket", "refused"),  # any method goes to the endpoint
        ("GET", "/serial", None, "static"),  # no upgrade: the public directory answers
    ],
)
def test_upgrade_header_decides_who_answers(bridge, method, target, upgrade, outcome):
    raw, closed = http_exchange(bridge.port, upgrade_request(target, upgrade, method), timeout=1)
    if outcome == "accepted":
        assert raw.startswith(b"HTTP/1.1 101 Switching Protocols\r\n")
    elif outcome == "refused":
        assert_refusal(raw, closed)
    else:
        status, headers = parse_head(raw.partition(b"\r\n\r\n")[0])
        assert status.startswith("HTTP/1.1 404")
        assert_server_headers(headers)


# Host and Origin headers of an upgrade request; {port} is the bridge's port,
# {other} another one, {machine} this machine's name. "evil.test" stands for a
# site that made its name resolve to this machine.
ORIGINS = [
    pytest.param("127.0.0.1:{port}", None, True, id="no-origin"),
    pytest.param("evil.test:{port}", None, True, id="no-origin-any-host"),
    pytest.param("{machine}:{port}", "http://{machine}:{port}", True, id="machine-name"),
    pytest.param("{machine}.local:{port}", "http://{machine}.local:{port}", True, id="machine-name-local"),
    pytest.param("{MACHINE}.LOCAL:{port}", "HTTP://{machine}.Local:{port}", True, id="machine-name-uppercase"),
    pytest.param("127.0.0.1:{port}", "http://127.0.0.1:{port}", True, id="same-origin-address"),
    pytest.param("{machine}:{port}", "http://{machine}:{other}", False, id="other-port"),
    pytest.param("{machine}:{port}", "https://{machine}:{port}", False, id="same-host-https"),
    pytest.param("evil.test:{port}", "http://evil.test:{port}", False, id="rebound-name"),
    pytest.param("evil.test", "http://evil.test", False, id="rebound-name-default-port"),
    pytest.param("EVIL.test:{port}", "HTTP://evil.TEST:{port}", False, id="rebound-name-uppercase"),
    pytest.param("{machine}.evil.test:{port}", "http://{machine}.evil.test:{port}", False, id="rebound-machine-prefix"),
    pytest.param("127.0.0.1:{port}", "http://evil.test:{port}", False, id="other-host"),
    pytest.param("127.0.0.1:{port}", "http://localhost:{other}", True, id="localhost-any-port"),
    pytest.param("127.0.0.1:{port}", "http://app.localhost:{other}", True, id="sub-localhost"),
    pytest.param("evil.test:{port}", "https://APP.LOCALHOST", True, id="sub-localhost-https-uppercase"),
    pytest.param("evil.test:{port}", "http://127.0.0.5", True, id="127.0.0.5"),
    pytest.param("127.0.0.1:{port}", "http://[::1]:8000", True, id="ipv6-loopback"),
    pytest.param("127.0.0.1:{port}", "HTTP://LOCALHOST:8000", True, id="localhost-uppercase"),
    pytest.param("127.0.0.1:{port}", "https://localhost", True, id="localhost-https"),
    pytest.param("127.0.0.1:{port}", "null", False, id="null"),
    pytest.param("127.0.0.1:{port}", "http://localhost:{port}/", False, id="malformed-path"),
    pytest.param("127.0.0.1:{port}", "localhost:{port}", False, id="malformed-no-scheme"),
    pytest.param("127.0.0.1:{port}", "", False, id="malformed-empty"),
]


def origin_exchange(bridge, host, origin):
    """Sends an upgrade request with these headers and a command right behind
    it, as a page that did not wait for the answer would. The whole answer
    when refused, with the connection closed; the head of the 101 otherwise."""
    machine = socket.gethostname()
    names = {"port": bridge.port, "other": bridge.port + 1, "machine": machine, "MACHINE": machine.upper()}
    extra = "" if origin is None else f"Origin: {origin.format(**names)}\r\n"
    request = upgrade_request("/serial", extra=extra, host=host.format(**names))
    with socket.create_connection(("127.0.0.1", bridge.port), timeout=5) as s:
        s.sendall(request + ws_frame(TEXT, b'{"type":"text","value":"from the page"}'))
        raw = b""
        while b"\r\n\r\n" not in raw:
            chunk = s.recv(65536)
            assert chunk, raw
            raw += chunk
        if raw.startswith(b"HTTP/1.1 101 "):
            return raw
        while chunk:
            chunk = s.recv(65536)
            raw += chunk
    return raw


def assert_origin_outcome(bridge, raw, accepted):
    """The command behind the request reaches the device only when the page
    was let in."""
    if accepted:
        assert raw.startswith(b"HTTP/1.1 101 Switching Protocols\r\n"), raw
        assert bridge.device.read(14) == b"from the page\n"
        return
    assert_refusal(raw, True, "HTTP/1.1 403 Forbidden", b"403 Forbidden")
    assert_device_got_only_end(bridge)


@pytest.mark.parametrize("host, origin, accepted", ORIGINS)
def test_origin_decides_whether_a_page_may_connect(bridge, host, origin, accepted):
    assert_origin_outcome(bridge, origin_exchange(bridge, host, origin), accepted)


# "127.1" reaches this machine: the resolver reads it as 127.0.0.1, and so
# does a browser, whose URL parser takes it for an IPv4 address. Only the
# Origin check here takes it for a name like any other.
@pytest.mark.parametrize("extra_args, accepted", [((), False), (("-h", "127.1"), True)], ids=["default", "h-name"])
def test_listening_name_given_with_h_is_vouched_for(device, www, extra_args, accepted):
    bridge = start_bridge(device, www, extra_args=extra_args)
    try:
        raw = origin_exchange(bridge, "127.1:{port}", "http://127.1:{port}")
        assert_origin_outcome(bridge, raw, accepted)
    finally:
        stop_process(bridge.proc)


def test_bad_handshake_gets_400_with_server_headers(bridge):
    request = upgrade_request("/serial").replace(b"Sec-WebSocket-Version: 13", b"Sec-WebSocket-Version: 8")
    raw, closed = http_exchange(bridge.port, request)
    status, headers = parse_head(raw.partition(b"\r\n\r\n")[0])
    assert status == "HTTP/1.1 400 Bad Request"
    assert headers["sec-websocket-version"] == "13"
    assert_server_headers(headers)
    assert closed


def wait_until_server_ended(sock, timeout=10):
    """Waits, without reading, until the server has ended its side of the
    connection (with an end of stream or a reset)."""
    deadline = time.monotonic() + timeout
    while tcp_state(sock) == TCP_ESTABLISHED:
        assert time.monotonic() < deadline, "the server never ended the connection"
        time.sleep(0.02)


@pytest.mark.parametrize(
    "request_bytes, status_line",
    [
        pytest.param(upgrade_request("/x"), "HTTP/1.1 400 Bad Request", id="path"),
        pytest.param(
            upgrade_request("/serial", extra="Origin: http://evil.test\r\n"), "HTTP/1.1 403 Forbidden", id="origin"
        ),
        pytest.param(
            upgrade_request("/serial").replace(b"Version: 13", b"Version: 8"), "HTTP/1.1 400 Bad Request", id="handshake"
        ),
    ],
)
def test_refusal_reaches_a_client_that_sent_more_behind_its_request(bridge, request_bytes, status_line):
    """A page sends its first frames without waiting for the answer, more than
    the server reads with the request, and more once the answer is out. Were
    the connection closed with those bytes unread, the system would reset it
    and the client, reading only now, would lose the answer."""
    frame = ws_frame(BINARY, os.urandom(64 * 1024))
    with socket.create_connection(("127.0.0.1", bridge.port), timeout=5) as s:
        s.sendall(request_bytes + frame)
        wait_until_server_ended(s)
        error = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
        assert error == 0, f"the server reset the connection: {os.strerror(error)}"
        raw = b""
        while b"\r\n\r\n" not in raw:
            chunk = s.recv(65536)
            assert chunk, raw
            raw += chunk
        head, _, body = raw.partition(b"\r\n\r\n")
        status, headers = parse_head(head)
        assert status == status_line, raw
        assert_server_headers(headers)
        while len(body) < int(headers["content-length"]):
            chunk = s.recv(65536)
            assert chunk, raw
            body += chunk
        assert len(body) == int(headers["content-length"]), raw
        # Still read and dropped: the end of stream follows, not a reset.
        s.sendall(frame)
        assert_ended_cleanly(s)


# --- how connections end ----------------------------------------------------------


def test_bad_message_closes_only_that_client(bridge):
    async def body():
        bad, good = await connect(bridge), await connect(bridge)
        for word in ("one", "two", "three"):
            await bad.send(command(type="text", value=word))
        await bad.send('{"type":"text","value":')
        with pytest.raises(websockets.ConnectionClosedOK) as closed:
            await asyncio.wait_for(bad.recv(), 5)
        assert (closed.value.rcvd.code, closed.value.rcvd.reason) == (1000, "Bad Request")
        # What it sent before is still carried out.
        assert await device_read(bridge.device, 14) == b"one\ntwo\nthree\n"
        # The other client goes on both ways.
        await good.send(command(type="text", value="four"))
        assert await device_read(bridge.device, 5) == b"four\n"
        bridge.device.write(b"still here\n")
        assert await asyncio.wait_for(good.recv(), 5) == text_message("still here")
        await good.close()

    run(body())


def assert_device_got_only_end(bridge):
    """A fresh client's command is the first thing the device receives: the
    closed client's frames wrote nothing."""
    other = RawWs(bridge.port)
    other.send_frame(TEXT, b'{"type":"text","value":"end"}')
    assert bridge.device.read(4) == b"end\n", "nothing reached the device before"
    other.close()


@pytest.mark.parametrize(
    "kind, payload",
    [
        (TEXT, b""),
        (BINARY, b""),
        (TEXT, b" \n"),
        (TEXT, b'{"type":"text","value":"a"} x'),
        (BINARY, b'{"type":"text","value":"a"}{"type":"esc"}'),
        (TEXT, b"[1]"),
        (TEXT, b'{"type":"Text","value":"a"}'),
        (TEXT, b'{"type":"text","value":"\xff"}'),  # the JSON reader, not the framing, refuses it
        (TEXT, b'{"type":"speed","value":9601}'),
    ],
)
def test_message_that_is_no_command_gets_close_bad_request(bridge, kind, payload):
    ws = RawWs(bridge.port)
    ws.send_frame(kind, payload)
    assert ws.recv_close() == (1000, b"Bad Request")
    ws.close()
    assert_device_got_only_end(bridge)


@pytest.mark.parametrize(
    "payload",
    [b"", close_payload(1000), close_payload(4001, "bye é".encode()), close_payload(1001, b"x" * 123)],
)
def test_client_close_is_echoed(bridge, payload):
    ws = RawWs(bridge.port)
    ws.send_frame(CLOSE, payload)
    assert ws.recv_frame() == (CLOSE, payload)
    ws.assert_eof()
    ws.close()


def test_client_close_through_websockets_is_echoed(bridge):
    async def body():
        ws = await connect(bridge)
        await ws.close(4000, "done")
        assert (ws.close_rcvd.code, ws.close_rcvd.reason) == (4000, "done")

    run(body())


def test_client_ping_is_answered_with_its_payload(bridge):
    ws = RawWs(bridge.port)
    payloads = [b"", b"\x00\xffhi", bytes(range(125))]
    for p in payloads:
        ws.send_frame(PING, p)
    for p in payloads:
        assert ws.recv_frame() == (PONG, p)
    # Unsolicited pongs are ignored; the connection still takes commands.
    ws.send_frame(PONG, b"whatever")
    ws.send_frame(TEXT, b'{"type":"text","value":"after"}')
    assert bridge.device.read(6) == b"after\n"
    ws.close()


def test_fragmented_message_with_control_frames_between(bridge):
    ws = RawWs(bridge.port)
    ws.send_frame(TEXT, b'{"type":"te', fin=False)
    ws.send_frame(PING, b"p1")
    ws.send_frame(CONT, b'xt","value":"fr', fin=False)
    ws.send_frame(PONG, b"ignored")
    ws.send_frame(CONT, b"", fin=False)
    ws.send_frame(PING, b"p2")
    ws.send_frame(CONT, b'ag"}')
    assert ws.recv_frame() == (PONG, b"p1")
    assert ws.recv_frame() == (PONG, b"p2")
    assert bridge.device.read(5) == b"frag\n"
    # The same with the frames cut into single bytes on the wire.
    data = ws_frame(BINARY, b'{"type":"te', fin=False) + ws_frame(PING, b"p3") + ws_frame(CONT, b'xt","value":"byte"}')
    for i in range(len(data)):
        ws.send(data[i : i + 1])
    assert ws.recv_frame() == (PONG, b"p3")
    assert bridge.device.read(5) == b"byte\n"
    ws.close()


@pytest.mark.parametrize(
    "frames, code",
    [
        ([ws_frame(TEXT, b'{"type":"esc"}', masked=False)], 1002),
        ([ws_frame(TEXT, b'{"type":"esc"}', rsv=4)], 1002),
        ([ws_frame(0x3, b"x")], 1002),
        ([ws_frame(PING, b"x", fin=False)], 1002),
        ([ws_frame(PING, b"x" * 126)], 1002),
        ([ws_frame(CONT, b'{"type":"esc"}')], 1002),
        ([ws_frame(TEXT, b"{", fin=False), ws_frame(TEXT, b"}")], 1002),
        ([ws_frame(CLOSE, b"\x03")], 1002),
        ([ws_frame(CLOSE, close_payload(1005))], 1002),
        ([ws_frame(CLOSE, close_payload(999))], 1002),
        ([ws_frame(CLOSE, close_payload(5000))], 1002),
        ([ws_frame(CLOSE, close_payload(1000, b"\xff"))], 1007),
    ],
    ids=[
        "unmasked",
        "reserved-bit",
        "unknown-opcode",
        "fragmented-ping",
        "long-ping",
        "stray-continuation",
        "text-inside-message",
        "close-one-byte",
        "close-code-1005",
        "close-code-999",
        "close-code-5000",
        "close-reason-not-utf8",
    ],
)
def test_protocol_error_closes_with_code(bridge, frames, code):
    ws = RawWs(bridge.port)
    ws.send(b"".join(frames))
    assert ws.recv_close()[0] == code
    ws.close()
    assert_device_got_only_end(bridge)


@pytest.mark.parametrize(
    "fragments",
    [[LIMIT + 1], [600_000, LIMIT + 1 - 600_000], [LIMIT - 1, 0, 1, 1]],
    ids=["one-frame", "two-fragments", "last-byte"],
)
def test_message_over_the_limit_gets_close_1009(bridge, fragments):
    ws = RawWs(bridge.port)
    # Only the header of the last fragment is sent: the announced length is
    # enough to refuse it, before the server holds the bytes.
    for i, n in enumerate(fragments):
        last = i == len(fragments) - 1
        opcode = TEXT if i == 0 else CONT
        if last:
            ws.send(ws_frame(opcode, b"", length=n))
        else:
            ws.send_frame(opcode, b" " * n, fin=False)
    assert ws.recv_close()[0] == 1009
    ws.close()


def test_message_of_exactly_the_limit_is_taken(bridge):
    prefix, suffix = b'{"type":"text","value":"', b'"}'
    value = b"v" * (LIMIT - len(prefix) - len(suffix))
    ws = RawWs(bridge.port)
    ws.send_frame(TEXT, prefix[:10], fin=False)
    ws.send_frame(CONT, prefix[10:] + value + suffix)
    assert bridge.device.read(len(value) + 1, timeout=20) == value + b"\n"
    ws.close()


def test_device_going_away_closes_every_client_and_ends_the_process(bridge):
    async def body():
        clients = [await connect(bridge), await connect(bridge)]
        bridge.device.close()
        for ws in clients:
            with pytest.raises(websockets.ConnectionClosedOK) as closed:
                await asyncio.wait_for(ws.recv(), 5)
            assert (closed.value.rcvd.code, closed.value.rcvd.reason) == (1000, "Shutdown")

    run(body())
    assert bridge.proc.wait(5) == 1
    assert bridge.proc.stderr.read().startswith(b"tarvel: ")


def test_slow_client_is_cut_off_while_others_go_on(bridge):
    """A client that stops reading while the device streams falls behind by
    more than its backlog bound: it gets close 1008 "Too Slow" after what it
    had been sent, while a reading client receives everything."""
    lines = [f"{i:06d}" + "x" * 3993 for i in range(3072)]  # 12 MiB with line ends
    batch = 64

    async def body():
        good = await connect(bridge, max_size=None)
        slow = RawWs(bridge.port, rcvbuf=4096)
        slow.send_frame(PING, b"sub")  # answered once it is subscribed; read later
        await asyncio.sleep(0.2)
        for start in range(0, len(lines), batch):
            part = lines[start : start + batch]
            await asyncio.to_thread(bridge.device.write, "".join(x + "\n" for x in part).encode())
            for x in part:
                assert await asyncio.wait_for(good.recv(), 10) == text_message(x)

        # Only now does the slow client read: a prefix of the lines, then the close.
        got = []
        assert slow.recv_frame() == (PONG, b"sub")
        while True:
            opcode, payload = slow.recv_frame()
            if opcode != TEXT:
                break
            got.append(payload.decode())
        assert opcode == CLOSE
        assert (struct.unpack("!H", payload[:2])[0], payload[2:]) == (1008, b"Too Slow")
        assert 0 < len(got) < len(lines)
        assert got == [text_message(x) for x in lines[: len(got)]]
        slow.assert_eof()
        slow.close()

        # The reading client is still served both ways.
        await good.send(command(type="text", value="after"))
        assert await device_read(bridge.device, 6) == b"after\n"
        await good.close()

    run(body(), timeout=120)


@pytest.mark.slow
def test_server_pings_every_30_seconds(bridge):
    """Slow (about 31 s): the first ping of an idle connection comes 30 s
    after the handshake with the payload "1", and keeps the connection open
    past the 30 s idle time-out."""
    ws = RawWs(bridge.port, timeout=40)
    start = time.monotonic()
    assert ws.recv_frame() == (PING, b"1")
    assert 29.5 <= time.monotonic() - start <= 32
    time.sleep(1.5)  # past the idle time-out that the ping renewed
    ws.send_frame(TEXT, b'{"type":"text","value":"alive"}')
    assert bridge.device.read(6) == b"alive\n"
    ws.close()
