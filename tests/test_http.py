"""The HTTP side of the bridge as clients see it: the static-file handler's
checks in order, its headers and caching rules, HTTP/1.1 connection handling
(keep-alive, malformed requests, idle time-out) and HTTP/2 with prior
knowledge, driven with curl and with raw sockets where curl would tidy the
request up."""

import base64
import email.utils
import hashlib
import os
import random
import re
import resource
import select
import socket
import subprocess
import threading
import time

import pytest

from conftest import Device, start_bridge, stop_process
from helpers import HTTP2_PREFACE, HTTP_DATE, SERVER, assert_ended_cleanly, fd_count, proc_kib, sanitized

CACHE_CONTROL = "public, max-age=31536000"
EXPIRES = "Thu, 31 Dec 2037 23:55:55 GMT"
SECRET = b"the secret beside the public directory"
EMPTY_SETTINGS = b"\x00\x00\x00\x04\x00\x00\x00\x00\x00"

INDEX = b"<!doctype html><title>top</title>\n"
DOCS_INDEX = b"<p>docs</p>\n"
FILES = {
    "index.html": INDEX,
    "style.css": b"body { color: red }\n",
    "app.js": b"console.log(1)\n",
    "data.json": b'{"a":1}\n',
    "pic.png": b"\x89PNG\r\n\x1a\n",
    "UPPER.HTML": b"<p>upper</p>",
    "blob.xyz": b"\x00\x01\x02",
    "noext": b"plain",
    "a b.txt": b"with a blank",
    "empty.txt": b"",
    "serialx": b"not the endpoint",
    ".hidden": SECRET,
    "docs/index.html": DOCS_INDEX,
    "docs/index.htm": b"<p>never, index.html comes first</p>",
    "only-htm/index.htm": b"<p>htm</p>",
    "sub/.git/config": SECRET,
}


def etag(content: bytes) -> str:
    return base64.b64encode(hashlib.md5(content).digest()).decode()


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    """A public directory with a file outside it that must never be served."""
    top = tmp_path_factory.mktemp("site")
    (top / "secret.txt").write_bytes(SECRET)
    www = top / "www"
    for name, content in FILES.items():
        (www / name).parent.mkdir(parents=True, exist_ok=True)
        (www / name).write_bytes(content)
    (www / "nothing-inside").mkdir()
    return www


@pytest.fixture(scope="module")
def server(site):
    """One bridge for the read-only checks of this module."""
    device = Device()
    bridge = start_bridge(device, site)
    yield bridge
    stop_process(bridge.proc)
    device.close()


# ---------------------------------------------------------------- helpers


class Response:
    def __init__(self, status, reason, headers, body):
        self.status = status
        self.reason = reason
        self.headers = headers  # list of (lower-case name, value)
        self.body = body

    def header(self, name):
        values = [v for n, v in self.headers if n == name.lower()]
        assert len(values) <= 1, f"{name} sent {len(values)} times"
        return values[0] if values else None


class Connection:
    """A raw HTTP/1.1 connection: requests go out exactly as written."""

    def __init__(self, port, rcvbuf=0):
        self.sock = socket.socket()
        if rcvbuf:
            # Before connecting, so that the window the server sees is small.
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(10)
        self.sock.connect(("127.0.0.1", port))
        self.file = self.sock.makefile("rb")

    def send(self, data: bytes):
        self.sock.sendall(data)

    def request(self, method, target, headers=(), read_body=None):
        lines = [f"{method} {target} HTTP/1.1", "Host: localhost", *headers, "", ""]
        self.send("\r\n".join(lines).encode("latin-1"))
        return self.response(read_body=method != "HEAD" if read_body is None else read_body)

    def response(self, read_body=True):
        status_line = self.file.readline()
        assert status_line, "connection closed before a response"
        m = re.fullmatch(rb"HTTP/1\.1 (\d{3}) ([^\r\n]*)\r\n", status_line)
        assert m, status_line
        headers = []
        while True:
            line = self.file.readline()
            assert line.endswith(b"\r\n"), line
            if line == b"\r\n":
                break
            name, _, value = line[:-2].decode("latin-1").partition(":")
            headers.append((name.lower(), value.strip()))
        r = Response(int(m[1]), m[2].decode(), headers, b"")
        length = r.header("content-length")
        if read_body and length is not None:
            r.body = self.file.read(int(length))
            assert len(r.body) == int(length)
        return r

    def closed_by_server(self, timeout=5):
        """Whether the server closes the connection (no more bytes, EOF)."""
        self.sock.settimeout(timeout)
        try:
            return self.file.read(1) == b""
        except (socket.timeout, TimeoutError):
            return False
        except ConnectionResetError:
            return True

    def close(self):
        self.file.close()
        self.sock.close()


def raw_get(server, target, method="GET", headers=()):
    c = Connection(server.port)
    try:
        return c.request(method, target, headers)
    finally:
        c.close()


def curl(*args):
    """Runs curl with the heads and bodies of its responses on standard output
    (for parse_curl); redirects are not followed."""
    return subprocess.run(
        ["curl", "-sS", "-D", "-", "-o", "-", *args], capture_output=True, timeout=60, check=True
    )


def parse_curl(output: bytes, head_only=False):
    """Splits `curl -D - -o -` output into one Response per response."""
    responses = []
    rest = output
    while rest:
        head, sep, rest = rest.partition(b"\r\n\r\n")
        assert sep, output
        first, *lines = head.decode("latin-1").split("\r\n")
        m = re.fullmatch(r"HTTP/(1\.1|2) (\d{3}) ?(.*)", first)
        assert m, first
        headers = []
        for line in lines:
            name, _, value = line.partition(":")
            headers.append((name.lower(), value.strip()))
        r = Response(int(m[2]), m[3], headers, b"")
        r.version = m[1]
        length = r.header("content-length")
        if length is not None and not head_only:
            r.body, rest = rest[: int(length)], rest[int(length) :]
        responses.append(r)
    return responses


def assert_common_headers(r):
    """Every response names the server and carries the current date."""
    assert r.header("server") == SERVER
    date = r.header("date")
    assert HTTP_DATE.match(date), date
    assert abs(email.utils.parsedate_to_datetime(date).timestamp() - time.time()) < 10


def assert_file(r, content, content_type):
    assert r.status == 200
    assert r.header("content-type") == content_type
    assert r.header("cache-control") == CACHE_CONTROL
    assert r.header("expires") == EXPIRES
    assert r.header("etag") == etag(content)
    assert r.header("content-length") == str(len(content))
    assert_common_headers(r)


def assert_plain(r, status, body):
    assert (r.status, r.body) == (status, body)
    assert r.header("content-type") == "text/plain"
    assert r.header("content-length") == str(len(body))
    assert r.header("etag") is None and r.header("cache-control") is None
    assert_common_headers(r)


# ---------------------------------------------------------------- the handler's checks

# (request target, expected status, expected body or file, content type or Location)
PATHS = [
    ("/", 200, "index.html", "text/html"),
    ("/?x=1", 200, "index.html", "text/html"),
    ("/index.html", 200, "index.html", "text/html"),
    ("/style.css", 200, "style.css", "text/css"),
    ("/app.js", 200, "app.js", "text/javascript"),
    ("/data.json", 200, "data.json", "application/json"),
    ("/pic.png", 200, "pic.png", "image/png"),
    ("/UPPER.HTML", 200, "UPPER.HTML", "text/html"),
    ("/blob.xyz", 200, "blob.xyz", "application/octet-stream"),
    ("/noext", 200, "noext", "application/octet-stream"),
    ("/a%20b.txt", 200, "a b.txt", "text/plain"),
    ("/empty.txt", 200, "empty.txt", "text/plain"),
    # index.html before index.htm; the type is the index file's own.
    ("/docs/", 200, "docs/index.html", "text/html"),
    ("/docs/?x=1", 200, "docs/index.html", "text/html"),
    ("/only-htm/", 200, "only-htm/index.htm", "text/html"),
    # A directory without its slash: the raw path, "/" appended, no query.
    ("/docs", 301, b"Redirect", "/docs/"),
    ("/docs?x=1", 301, b"Redirect", "/docs/"),
    ("/d%6fcs", 301, b"Redirect", "/d%6fcs/"),
    ("/only-htm", 301, b"Redirect", "/only-htm/"),
    # Empty segments are taken out before anything is looked up.
    ("//a", 301, b"Redirect", "/a"),
    ("//docs/", 301, b"Redirect", "/docs/"),
    ("/docs//index.html", 301, b"Redirect", "/docs/index.html"),
    ("//nothing//there", 301, b"Redirect", "/nothing/there"),
    # Not found: a missing file, a directory without an index (no listing),
    # and the WebSocket endpoint's path without the upgrade.
    ("/missing.html", 404, b"File not found", None),
    ("/nothing-inside/", 404, b"File not found", None),
    ("/nothing-inside", 404, b"File not found", None),
    ("/docs/missing", 404, b"File not found", None),
    ("/serial", 404, b"File not found", None),
    ("/serial?x=1", 404, b"File not found", None),
    ("/index.html/", 404, b"File not found", None),
    # Anything that could leave the directory, or names a hidden file.
    ("/.hidden", 403, b"Forbidden", None),
    ("/.", 403, b"Forbidden", None),
    ("/./index.html", 403, b"Forbidden", None),
    ("/..", 403, b"Forbidden", None),
    ("/../secret.txt", 403, b"Forbidden", None),
    ("/docs/../../secret.txt", 403, b"Forbidden", None),
    ("/docs/../index.html", 403, b"Forbidden", None),
    ("/%2e%2e/secret.txt", 403, b"Forbidden", None),
    ("/%2E%2E/secret.txt", 403, b"Forbidden", None),
    ("/docs/%2e%2e/%2e%2e/secret.txt", 403, b"Forbidden", None),
    ("/%2e%2e%2fsecret.txt", 403, b"Forbidden", None),
    ("/docs%2f..%2f..%2fsecret.txt", 403, b"Forbidden", None),
    ("/..%5csecret.txt", 403, b"Forbidden", None),
    ("/docs%5cindex.html", 403, b"Forbidden", None),
    ("/..\\secret.txt", 403, b"Forbidden", None),
    ("/c%3a", 403, b"Forbidden", None),
    ("/C%3A%5csecret.txt", 403, b"Forbidden", None),
    ("/a:b", 403, b"Forbidden", None),
    ("/sub/.git/config", 403, b"Forbidden", None),
    ("/index.html%00.png", 403, b"Forbidden", None),
    # The segment check comes before the empty-segment redirect.
    ("//../secret.txt", 403, b"Forbidden", None),
]


@pytest.mark.parametrize("target,status,expected,extra", PATHS, ids=[p[0] for p in PATHS])
def test_paths(server, site, target, status, expected, extra):
    for method in ("GET", "HEAD"):
        r = raw_get(server, target, method)
        assert SECRET not in r.body
        if status == 200:
            content = (site / expected).read_bytes()
            assert_file(r, content, extra)
            assert r.body == (content if method == "GET" else b"")
            continue
        if method == "HEAD":
            # Same status and headers, no body.
            assert r.status == status and r.body == b""
            assert r.header("content-length") == str(len(expected))
            continue
        assert_plain(r, status, expected)
        assert r.header("location") == (extra if status == 301 else None)


@pytest.mark.parametrize("method", ["POST", "PUT", "DELETE", "OPTIONS", "PATCH"])
@pytest.mark.parametrize("target", ["/", "/index.html", "/missing", "/../secret.txt", "//a"])
def test_only_get_and_head(server, method, target):
    # The method is checked first, whatever the path.
    r = raw_get(server, target, method, headers=["Content-Length: 0"])
    assert_plain(r, 405, b"Only GET or HEAD is supported")


def test_post_with_curl(server):
    [r] = parse_curl(curl("-d", "a=1", server.url + "/index.html").stdout)
    assert_plain(r, 405, b"Only GET or HEAD is supported")


@pytest.mark.parametrize("size", [5000, 3 * 1024 * 1024], ids=["small", "large"])
@pytest.mark.parametrize("chunked", [False, True], ids=["length", "chunked"])
def test_post_with_a_body(server, tmp_path, size, chunked):
    # The body is never used; a large one is not read at all, but the answer
    # is still the 405, and it reaches the client whole.
    body = tmp_path / "body"
    body.write_bytes(random.Random(size).randbytes(size))
    extra = ["-H", "Transfer-Encoding: chunked"] if chunked else []
    [r] = parse_curl(curl("--data-binary", f"@{body}", "-H", "Expect:", *extra,
                          server.url + "/index.html").stdout)
    assert_plain(r, 405, b"Only GET or HEAD is supported")


def test_large_body_ends_the_connection_after_the_answer(server):
    c = Connection(server.port)
    try:
        c.send(b"GET /index.html HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello")
        assert c.response().body == INDEX  # a small body: kept alive
        c.send(b"GET /index.html HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n")
        c.send(b"x" * 300000)
        r = c.response()
        assert r.body == INDEX and r.header("connection") == "close"
        assert c.closed_by_server()
        # The server reads on and drops the rest rather than reset a client
        # that is still sending (a reset can cost the client the answer).
        for _ in range(40):
            c.send(b"x" * 65536)
            time.sleep(0.005)
    finally:
        c.close()
    assert raw_get(server, "/index.html").body == INDEX


def test_curl_sees_the_file_and_its_headers(server):
    out = curl(server.url + "/style.css", "-H", "Accept-Encoding: gzip").stdout
    [r] = parse_curl(out)
    assert_file(r, FILES["style.css"], "text/css")
    assert r.body == FILES["style.css"]  # no compression
    assert len(r.header("etag")) == 24 and r.header("etag").endswith("=")
    assert r.reason == "OK"


def test_head_sends_headers_only(server):
    # A HEAD followed by a GET on the same connection: if the HEAD response
    # carried a body, the second status line would not be where it is read.
    c = Connection(server.port)
    try:
        head = c.request("HEAD", "/index.html")
        get = c.request("GET", "/index.html")
    finally:
        c.close()
    assert head.status == get.status == 200
    assert get.body == INDEX
    strip = lambda r: [(n, v) for n, v in r.headers if n != "date"]
    assert strip(head) == strip(get)


def test_secret_never_served(server):
    # Every way out of the directory curl can be made to send unchanged.
    for target in ("/../secret.txt", "/%2e%2e/secret.txt", "/docs/../../secret.txt", "/..%2Fsecret.txt"):
        [r] = parse_curl(curl("--path-as-is", server.url + target).stdout)
        assert r.status == 403 and r.body == b"Forbidden"


# ---------------------------------------------------------------- every outcome, both protocols

# (outcome, request target, extra curl arguments, body of the GET answer)
OUTCOMES = [
    (200, "/index.html", [], INDEX),
    (304, "/index.html", ["-H", f"If-None-Match: {etag(INDEX)}"], b""),
    (301, "/docs", [], b"Redirect"),
    (403, "/.hidden", [], b"Forbidden"),
    (404, "/missing.html", [], b"File not found"),
    (400, "/%zz", [], b"Bad Request"),
]


@pytest.mark.parametrize("method", ["GET", "HEAD", "POST"])
@pytest.mark.parametrize("protocol", [[], ["--http2-prior-knowledge"]], ids=["http1", "http2"])
def test_every_outcome_for_each_method(server, protocol, method):
    # HEAD gets the head GET gets and no body; any other method 405 with Allow.
    # curl fails (and so does this test) on a HEAD answer that carries a body
    # over HTTP/2.
    for status, target, extra, body in OUTCOMES:
        url = server.url + target
        if method == "HEAD":
            out = subprocess.run(["curl", "-sS", *protocol, "-I", *extra, url],
                                 capture_output=True, timeout=30, check=True).stdout
            [r] = parse_curl(out, head_only=True)
        else:
            data = ["-d", "x"] if method == "POST" else []
            [r] = parse_curl(curl(*protocol, *data, *extra, url).stdout)
        if method == "POST":
            status, body = 405, b"Only GET or HEAD is supported"
        assert r.version == ("2" if protocol else "1.1")
        assert r.status == status, (target, r.status)
        assert_common_headers(r)
        assert r.header("allow") == ("GET, HEAD" if status == 405 else None)
        # The length is the GET body's, for HEAD too; a 304 has none.
        assert r.header("content-length") == (None if status == 304 else str(len(body)))
        if method != "HEAD":
            assert r.body == body


# ---------------------------------------------------------------- validation, no caching


def test_if_none_match_and_a_changed_file(device, www):
    page = www / "page.html"
    page.write_bytes(b"first")
    bridge = start_bridge(device, www)
    try:
        url = bridge.url + "/page.html"
        [first] = parse_curl(curl(url).stdout)
        tag = etag(b"first")
        assert first.header("etag") == tag

        [same] = parse_curl(curl(url, "-H", f"If-None-Match: {tag}").stdout)
        assert same.status == 304 and same.body == b""
        assert same.header("content-length") is None
        assert_common_headers(same)

        # Byte for byte: a quoted, weak or different tag is not a match.
        for value in (f'"{tag}"', f"W/{tag}", tag.lower(), "*"):
            [other] = parse_curl(curl(url, "-H", f"If-None-Match: {value}").stdout)
            assert other.status == 200 and other.body == b"first", value

        # Nothing is cached: the next request sees the new content.
        page.write_bytes(b"second, longer")
        [changed] = parse_curl(curl(url, "-H", f"If-None-Match: {tag}").stdout)
        assert_file(changed, b"second, longer", "text/html")
        assert changed.body == b"second, longer"

        # A file that goes away is not found any more; a new one is found.
        page.unlink()
        [gone] = parse_curl(curl(url).stdout)
        assert gone.status == 404
        (www / "new.txt").write_bytes(b"new")
        [new] = parse_curl(curl(bridge.url + "/new.txt").stdout)
        assert new.body == b"new"
    finally:
        stop_process(bridge.proc)


def test_fifo_renamed_over_a_served_file(device, www):
    # A rename loop gives the name to a regular file and to a FIFO in turn, so
    # that a FIFO can take the name between the lookup and the open: the open
    # must not wait for a writer, and only a regular file is served.
    content = b"<p>swapped</p>"
    (www / "index.html").write_bytes(INDEX)
    (www / "swap.html").write_bytes(content)
    bridge = start_bridge(device, www)
    stop = threading.Event()

    def swap():
        while not stop.is_set():
            (www / "file.tmp").write_bytes(content)
            (www / "file.tmp").rename(www / "swap.html")
            os.mkfifo(www / "fifo.tmp")
            (www / "fifo.tmp").rename(www / "swap.html")

    swapper = threading.Thread(target=swap)
    swapper.start()
    try:
        statuses = set()
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline:
            r = raw_get(bridge, "/swap.html")  # 10 s socket time-out
            assert (r.status, r.body) in ((200, content), (404, b"File not found"))
            statuses.add(r.status)
        stop.set()
        swapper.join()
        assert statuses == {200, 404}
        # The loop ended with the FIFO under the name.
        assert raw_get(bridge, "/swap.html").status == 404
        assert raw_get(bridge, "/index.html").body == INDEX
        assert bridge.quit() == 0
    finally:
        stop.set()
        swapper.join()
        stop_process(bridge.proc)


# ---------------------------------------------------------------- large files

BIG = 48 * 1024 * 1024 + 12345


@pytest.fixture(scope="module")
def big_file(site):
    # Varied content, so that a chunk sent twice or out of order shows.
    path = site / "big.bin"
    rng = random.Random(7)
    with open(path, "wb") as f:
        for _ in range(BIG // (1024 * 1024)):
            f.write(rng.randbytes(1024 * 1024))
        f.write(rng.randbytes(BIG % (1024 * 1024)))
    yield path, hashlib.sha256(path.read_bytes()).hexdigest()
    path.unlink()


@pytest.mark.parametrize("protocol", [[], ["--http2-prior-knowledge"]], ids=["http1", "http2"])
def test_large_file_is_streamed(server, big_file, tmp_path, protocol):
    path, digest = big_file
    before = proc_kib(server.proc.pid, "VmHWM") * 1024
    target = tmp_path / "download"
    out = subprocess.run(
        ["curl", "-sS", *protocol, "-D", "-", "-o", str(target), server.url + "/big.bin"],
        capture_output=True, timeout=120, check=True,
    )
    [r] = parse_curl(out.stdout, head_only=True)
    assert r.status == 200 and r.header("content-length") == str(BIG)
    assert r.header("etag") == base64.b64encode(hashlib.md5(path.read_bytes()).digest()).decode()
    assert hashlib.sha256(target.read_bytes()).hexdigest() == digest
    # The file went through in pieces: the server grew by far less than it.
    assert proc_kib(server.proc.pid, "VmHWM") * 1024 - before < BIG // 4


def test_slow_http2_download_does_not_hold_up_http1(server, big_file, tmp_path):
    path, digest = big_file
    target = tmp_path / "slow"
    slow = subprocess.Popen(
        ["curl", "-sS", "--http2-prior-knowledge", "--limit-rate", "20M", "-o", str(target),
         server.url + "/big.bin"],
    )
    try:
        time.sleep(0.3)
        for _ in range(5):
            [r] = parse_curl(curl("--max-time", "5", server.url + "/index.html").stdout)
            assert r.status == 200 and r.body == INDEX
        assert slow.poll() is None, "the download was meant to be still running"
        assert slow.wait(120) == 0
    finally:
        if slow.poll() is None:
            slow.kill()
            slow.wait()
    assert hashlib.sha256(target.read_bytes()).hexdigest() == digest


# ---------------------------------------------------------------- HTTP/1.1 connections


def test_keep_alive_and_pipelining(server):
    c = Connection(server.port)
    try:
        # One after the other on one connection...
        assert c.request("GET", "/index.html").body == INDEX
        assert c.request("GET", "/missing").status == 404
        assert c.request("GET", "/docs").status == 301
        # ... and several sent at once, answered in order.
        c.send(
            b"GET /style.css HTTP/1.1\r\nHost: x\r\n\r\n"
            b"HEAD /app.js HTTP/1.1\r\nHost: x\r\n\r\n"
            b"GET /docs/ HTTP/1.1\r\nHost: x\r\n\r\n"
        )
        assert c.response().body == FILES["style.css"]
        assert c.response(read_body=False).header("content-type") == "text/javascript"
        assert c.response().body == DOCS_INDEX
        # Connection: close is honoured.
        last = c.request("GET", "/index.html", headers=["Connection: close"])
        assert last.body == INDEX and last.header("connection") == "close"
        assert c.closed_by_server()
    finally:
        c.close()


def test_curl_reuses_the_connection(server):
    out = subprocess.run(
        ["curl", "-sS", "-v", "-o", "/dev/null", "-o", "/dev/null",
         server.url + "/index.html", server.url + "/style.css"],
        capture_output=True, timeout=30, check=True,
    )
    assert re.search(rb"Re-using existing connection|Reusing existing connection", out.stderr), out.stderr


def test_http10_closes_unless_kept_alive(server):
    c = Connection(server.port)
    try:
        c.send(b"GET /index.html HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
        r = c.response()
        assert r.body == INDEX and r.header("connection") == "keep-alive"
        c.send(b"GET /index.html HTTP/1.0\r\n\r\n")
        assert c.response().body == INDEX
        assert c.closed_by_server()
    finally:
        c.close()


LARGE_ANSWER = random.Random(300).randbytes(300 * 1000)
LARGE_TARGET = "/large-answer.bin"


@pytest.fixture(scope="module")
def large_answer(site):
    """A file larger than what the client's and the server's socket buffers
    hold between them while the client does not read."""
    path = site / LARGE_TARGET[1:]
    path.write_bytes(LARGE_ANSWER)
    yield
    path.unlink()


def get_request(target, *fields, version=b"1.1"):
    return b"\r\n".join([b"GET " + target.encode() + b" HTTP/" + version, b"Host: x", *fields]) + b"\r\n\r\n"


# Requests sent at once, each answered with the file; the last one's answer
# ends the connection.
CONNECTION_ENDING = [
    pytest.param([get_request(LARGE_TARGET, b"Connection: close")], id="connection-close"),
    pytest.param([get_request(LARGE_TARGET, version=b"1.0")], id="http10"),
    pytest.param([get_request(LARGE_TARGET), get_request(LARGE_TARGET, b"Connection: close")], id="pipelined"),
]


@pytest.mark.usefixtures("large_answer")
@pytest.mark.parametrize("sent", CONNECTION_ENDING)
def test_answer_that_ends_the_connection_arrives_whole(server, sent):
    """A client sends more behind the request that ends the connection (a next
    request it hoped to pipeline, say) and reads only later. Were the server
    to close with those bytes unread, the system would reset the connection
    and drop what the client had not read yet of the answer."""
    c = Connection(server.port, rcvbuf=16 * 1024)
    try:
        start = time.monotonic()
        c.send(b"".join(sent) + b"x" * 20000)
        # Time for the server to write its answers and end the connection.
        time.sleep(0.5)
        try:
            answers = [c.response() for _ in sent]
        except ConnectionResetError:
            pytest.fail("the server reset the connection before its answer was read")
        assert all(r.status == 200 and r.body == LARGE_ANSWER for r in answers)
        assert_ended_cleanly(c.sock)
        # Ended at once, not by the idle time-out.
        assert time.monotonic() - start < 10
    finally:
        c.close()


MALFORMED = [
    b"GARBAGE\r\n\r\n",
    b"GET\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost localhost\r\n\r\n",
    b"GET / HTTP/1.1\r\nBad Name: x\r\n\r\n",
    b"GET / HTTX/1.1\r\n\r\n",
    b"GET / HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost: localhost\r\nX-Big: " + b"a" * 10000 + b"\r\n\r\n",
    b"GET /%zz HTTP/1.1\r\nHost: localhost\r\n\r\n",
    b"GET /docs/%4 HTTP/1.1\r\nHost: localhost\r\n\r\n",
]


@pytest.mark.parametrize("request_bytes", MALFORMED, ids=lambda b: repr(b[:30]))
def test_malformed_request(server, request_bytes):
    c = Connection(server.port)
    try:
        c.send(request_bytes)
        r = c.response()
        assert (r.status, r.reason, r.body) == (400, "Bad Request", b"Bad Request")
        assert r.header("content-type") == "text/plain; charset=utf-8"
        assert_common_headers(r)
    finally:
        c.close()
    # The server goes on serving others.
    assert raw_get(server, "/index.html").body == INDEX


def test_malformed_request_ends_the_connection(server):
    c = Connection(server.port)
    try:
        c.send(b"GET / HTTP/1.1\r\nHost: x\r\n\r\nNONSENSE\r\n\r\n")
        assert c.response().body == INDEX
        assert c.response().status == 400
        assert c.closed_by_server()
    finally:
        c.close()


# The request an attacker hides in a body, hoping that a proxy in front
# reads the body as a body while this server reads it as a request.
SMUGGLED = b"GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n"
# A chunked body that holds the same request as data.
CHUNKED_SMUGGLED = b"%x\r\n" % len(SMUGGLED) + SMUGGLED + b"\r\n0\r\n\r\n"


def post(*fields, body=b"", version=b"1.1"):
    head = [b"POST /index.html HTTP/" + version, b"Host: x", *fields]
    return b"\r\n".join(head) + b"\r\n\r\n" + body


# (request, statuses answered). Where the end of the body is not known for
# certain the request gets 400 and the connection ends, so that whatever
# follows is never read as a request; a sound request is answered, its body
# skipped, and the request after it answered too.
FRAMING = [
    # Transfer codings that do not end in chunked leave the body's end unknown.
    ("gzip", post(b"Transfer-Encoding: gzip", body=SMUGGLED), [400]),
    ("identity", post(b"Transfer-Encoding: identity", body=SMUGGLED), [400]),
    ("xchunked", post(b"Transfer-Encoding: xchunked", body=SMUGGLED), [400]),
    ("chunked, identity", post(b"Transfer-Encoding: chunked, identity", body=SMUGGLED), [400]),
    ("chunked twice", post(b"Transfer-Encoding: chunked, chunked", body=CHUNKED_SMUGGLED), [400]),
    ("gzip after chunked",
     post(b"Transfer-Encoding: chunked", b"Transfer-Encoding: gzip", body=SMUGGLED), [400]),
    ("empty coding", post(b"Transfer-Encoding:", body=SMUGGLED), [400]),
    # Transfer-Encoding with Content-Length, in either order.
    ("chunked, length",
     post(b"Transfer-Encoding: chunked", b"Content-Length: 5", body=b"0\r\n\r\n"), [400]),
    ("length, chunked",
     post(b"Content-Length: 5", b"Transfer-Encoding: chunked", body=b"0\r\n\r\n"), [400]),
    ("gzip, length 0", post(b"Transfer-Encoding: gzip", b"Content-Length: 0", body=SMUGGLED), [400]),
    # HTTP/1.0 has no transfer codings.
    ("HTTP/1.0 chunked",
     post(b"Connection: keep-alive", b"Transfer-Encoding: chunked", body=CHUNKED_SMUGGLED,
          version=b"1.0"), [400]),
    # Lengths that disagree.
    ("two lengths", post(b"Content-Length: 0", b"Content-Length: 5", body=b"hello"), [400]),
    ("two lengths in one", post(b"Content-Length: 0, 5", body=b"hello"), [400]),
    # Sound: chunked last, in any letter case, or one length said twice.
    ("chunked", post(b"Transfer-Encoding: chunked", body=CHUNKED_SMUGGLED), [405, 200]),
    ("Chunked", post(b"Transfer-Encoding: Chunked", body=CHUNKED_SMUGGLED), [405, 200]),
    ("gzip, chunked", post(b"Transfer-Encoding: gzip, chunked", body=CHUNKED_SMUGGLED), [405, 200]),
    ("gzip then chunked",
     post(b"Transfer-Encoding: gzip", b"Transfer-Encoding: chunked", body=CHUNKED_SMUGGLED),
     [405, 200]),
    ("same length twice", post(b"Content-Length: 5", b"Content-Length: 5", body=b"hello"), [405, 200]),
]


@pytest.mark.parametrize("request_bytes,statuses", [c[1:] for c in FRAMING], ids=[c[0] for c in FRAMING])
def test_request_framing(server, request_bytes, statuses):
    c = Connection(server.port)
    try:
        # The request, then one more: the only one a sound server may answer.
        c.send(request_bytes + b"GET /style.css HTTP/1.1\r\nHost: x\r\n\r\n")
        answers = [c.response() for _ in statuses]
        assert [r.status for r in answers] == statuses
        if statuses == [400]:
            assert answers[0].header("connection") == "close"
            assert c.closed_by_server(), "something after a refused request was answered"
        else:
            # The request inside the body was skipped with the body.
            assert answers[1].body == FILES["style.css"]
    finally:
        c.close()


def test_h2c_upgrade_is_answered_over_http1(server):
    # An upgrade that is not to WebSocket is an ordinary request; curl's
    # --http2 asks for h2c this way and stays on HTTP/1.1.
    [r] = parse_curl(curl("--http2", server.url + "/index.html").stdout)
    assert r.version == "1.1"
    assert_file(r, INDEX, "text/html")
    assert r.body == INDEX


# ---------------------------------------------------------------- HTTP/2


def test_http2_serves_the_same_file_and_headers(server):
    [h1] = parse_curl(curl(server.url + "/docs/").stdout)
    [h2] = parse_curl(curl("--http2-prior-knowledge", server.url + "/docs/").stdout)
    assert h2.version == "2"
    assert_file(h2, DOCS_INDEX, "text/html")
    assert h2.body == DOCS_INDEX
    names = ["content-type", "cache-control", "expires", "etag", "server", "content-length"]
    assert [h2.header(n) for n in names] == [h1.header(n) for n in names]


HTTP2_CASES = [
    # (curl arguments, status, body)
    (["/missing"], 404, b"File not found"),
    (["/serial"], 404, b"File not found"),
    (["--path-as-is", "/../secret.txt"], 403, b"Forbidden"),
    (["/%2e%2e/secret.txt"], 403, b"Forbidden"),
    (["/.hidden"], 403, b"Forbidden"),
    (["-X", "POST", "/index.html"], 405, b"Only GET or HEAD is supported"),
    (["-X", "DELETE", "/../x"], 405, b"Only GET or HEAD is supported"),
    (["/docs?x=1"], 301, b"Redirect"),
    (["--path-as-is", "//a"], 301, b"Redirect"),
]


@pytest.mark.parametrize("args,status,body", HTTP2_CASES, ids=lambda v: str(v))
def test_http2_checks(server, args, status, body):
    *options, path = args
    [r] = parse_curl(curl("--http2-prior-knowledge", *options, server.url + path).stdout)
    assert r.version == "2"
    assert_plain(r, status, body)
    assert r.header("location") == {"/docs?x=1": "/docs/", "//a": "/a"}.get(path)


def test_http2_head_and_if_none_match(server):
    url = server.url + "/index.html"
    out = subprocess.run(["curl", "-sS", "--http2-prior-knowledge", "-I", url],
                         capture_output=True, timeout=30, check=True).stdout
    [head] = parse_curl(out, head_only=True)
    assert_file(head, INDEX, "text/html")
    [r] = parse_curl(curl("--http2-prior-knowledge", "-H", f"If-None-Match: {etag(INDEX)}", url).stdout)
    assert r.status == 304 and r.body == b""
    assert_common_headers(r)


def test_http2_many_requests_on_one_connection(server):
    # nghttp sends every request on one connection (curl 7.88 cannot be
    # relied on to reuse an HTTP/2 connection). Told the server's limit of 8
    # open streams up front, it sends the later ones as earlier ones finish,
    # instead of sending all before the server's settings arrive and losing
    # those refused. (nghttp asks once for each distinct URL, hence the
    # queries.)
    paths = [p + f"?n={n}" for n in range(4)
             for p in ("/index.html", "/style.css", "/missing", "/docs/", "/docs", "/..%2f")]
    out = subprocess.run(
        ["nghttp", "-nv", "--peer-max-concurrent-streams=8", *(server.url + p for p in paths)],
        capture_output=True, timeout=30, check=True, text=True,
    ).stdout
    assert out.count("Connected") == 1
    sent = re.findall(r"send HEADERS frame <[^>]*stream_id=(\d+)>\n(?:\s+[^\n]*\n)*?\s+:path: (\S+)", out)
    status = dict(re.findall(r"recv \(stream_id=(\d+)\) :status: (\d+)", out))
    length = {}
    for n, stream in re.findall(r"recv DATA frame <length=(\d+), flags=0x0\d, stream_id=(\d+)>", out):
        length[stream] = length.get(stream, 0) + int(n)
    expected = {
        "/index.html": ("200", len(INDEX)),
        "/style.css": ("200", len(FILES["style.css"])),
        "/missing": ("404", len(b"File not found")),
        "/docs/": ("200", len(DOCS_INDEX)),
        "/docs": ("301", len(b"Redirect")),
        "/..%2f": ("403", len(b"Forbidden")),
    }
    assert len(sent) == len(paths)
    for stream, path in sent:
        assert (status[stream], length[stream]) == expected[path.split("?")[0]], path


def test_http2_garbage_after_the_preface_ends_only_that_connection(server):
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
        s.sendall(HTTP2_PREFACE + b"\xff" * 64)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        # The server's SETTINGS, then a GOAWAY (type 7) before it closes.
        assert data[3] == 4
        assert b"\x07" in data
    assert raw_get(server, "/index.html").body == INDEX


# ---------------------------------------------------------------- idle time-out and request deadline

TRICKLED_HEAD = b"GET /index.html HTTP/1.1\r\nHost: x\r\nX-Pad: "


@pytest.mark.slow
def test_idle_and_trickling_connections_are_closed_after_30_seconds(device, site):
    """Slow (about 31 s). Connections that send nothing, stop halfway or
    trickle a request in at a byte a second are all closed 30 s after their
    last request began, while they hold every descriptor the server may
    open; a client that came meanwhile is served then."""
    bridge = start_bridge(device, site)
    pid = bridge.proc.pid
    socks = {}  # the connections watched, by name
    trickling = []  # (socket, bytes still to send once, then "a" for ever)
    opened = []  # everything to close at the end
    try:
        # Room for the watched connections and a few more, not for all the
        # trickling ones below. The sanitizer build is left its descriptors:
        # UBSan's type check opens a pipe to probe memory, and without a free
        # descriptor it reports a false fault and stops the server.
        exhausted = not sanitized(pid)
        if exhausted:
            resource.prlimit(pid, resource.RLIMIT_NOFILE, (fd_count(pid) + 16,) * 2)

        # Sent nothing at all.
        socks["silent"] = socket.create_connection(("127.0.0.1", bridge.port))
        # Finished one request and then went quiet.
        done = Connection(bridge.port)
        opened.append(done)
        assert done.request("GET", "/index.html").body == INDEX
        socks["after a request"] = done.sock
        # Stopped in the middle of a request.
        socks["half a request"] = socket.create_connection(("127.0.0.1", bridge.port))
        socks["half a request"].sendall(b"GET /index.html HTTP/1.1\r\nHost:")
        # An HTTP/2 connection after its settings were exchanged.
        socks["http2"] = socket.create_connection(("127.0.0.1", bridge.port))
        socks["http2"].sendall(HTTP2_PREFACE + EMPTY_SETTINGS)
        # A head a byte a second from the connection's first byte; a second
        # head so on a kept-alive connection; a body so.
        socks["trickled head"] = socket.create_connection(("127.0.0.1", bridge.port))
        trickling.append([socks["trickled head"], TRICKLED_HEAD])
        kept = Connection(bridge.port)
        opened.append(kept)
        assert kept.request("GET", "/index.html").body == INDEX
        socks["trickled second head"] = kept.sock
        trickling.append([kept.sock, TRICKLED_HEAD])
        socks["trickled body"] = socket.create_connection(("127.0.0.1", bridge.port))
        socks["trickled body"].sendall(
            b"POST /index.html HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n")
        trickling.append([socks["trickled body"], b""])
        # More trickling connections than there are descriptors left.
        fillers = [socket.create_connection(("127.0.0.1", bridge.port)) for _ in range(16)]
        trickling += [[f, TRICKLED_HEAD] for f in fillers]
        # A client that cannot be accepted before something is closed.
        fresh = socket.create_connection(("127.0.0.1", bridge.port))
        opened.append(fresh)
        fresh.sendall(b"GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n")
        start = time.monotonic()

        closed_at = {}
        answered_at = None
        answer = b""
        next_byte = start
        while time.monotonic() - start < 45 and (len(closed_at) < len(socks) or answered_at is None):
            now = time.monotonic()
            if now >= next_byte:
                next_byte += 1
                for t in trickling:
                    sock, rest = t
                    try:
                        sock.send(rest[:1] or b"a")
                    except OSError:
                        continue
                    t[1] = rest[1:]
            open_ = {s: n for n, s in socks.items() if n not in closed_at}
            watched = list(open_) + ([fresh] if answered_at is None else [])
            readable, _, _ = select.select(watched, [], [], max(0.0, next_byte - time.monotonic()))
            for s in readable:
                try:
                    data = s.recv(65536)
                except ConnectionResetError:
                    data = b""
                if s is fresh:
                    answer += data
                    if INDEX in answer or not data:
                        answered_at = time.monotonic() - start
                elif not data:
                    closed_at[open_[s]] = time.monotonic() - start
    finally:
        for s in opened + list(socks.values()) + [t[0] for t in trickling]:
            s.close()
        stop_process(bridge.proc)

    assert set(closed_at) == set(socks), closed_at
    for name, t in closed_at.items():
        assert 29 <= t <= 34, (name, t)
    assert answer.startswith(b"HTTP/1.1 200 ") and INDEX in answer, answer
    # Served once the trickling connections were cut, not before.
    assert (29 if exhausted else 0) <= answered_at <= 40, answered_at
    print(f"closed at {closed_at}; the fresh client answered at {answered_at:.1f} s")
