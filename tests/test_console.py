"""The program as the operator sees it: banner, usage text, start-up lines,
the console loop that waits for "q", and the exit statuses."""

import fcntl
import os
import pty
import resource
import select
import signal
import socket
import subprocess
import time

import pytest

from conftest import BIN, Device, free_port, read_exactly, stop_process
from helpers import assert_error_line


def ipv6_loopback_available():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


needs_ipv6 = pytest.mark.skipif(not ipv6_loopback_available(), reason="no IPv6 loopback")

BANNER = b"Tarvel 0.6.0.0\n\r\n"

USAGE = (
    b"Usage: tarvel serialPort [OPTION...]\r\n"
    b"  -h host  --host=host  (default 127.0.0.1) WebSocket listening IP address\r\n"
    b"  -p port  --port=port  (default 30110) WebSocket listening port number\r\n"
    b"  -r root  --root=root  (default tarvel-www) HTTP public directory path\r\n"
    b"\r\n"
    b"For example:\r\n"
    b"$ tarvel {serialPort}                     -> listening on 127.0.0.1:30110\r\n"
    b"$ tarvel COM3                             -> listening on 127.0.0.1:30110\r\n"
    b"$ tarvel {serialPort} -h {host}           -> listening on {host}:30110\r\n"
    b"$ tarvel COM3 -h 192.168.0.1              -> listening on 192.168.0.1:30110\r\n"
    b"$ tarvel COM3 -h 0.0.0.0                  -> listening on *:30110\r\n"
    b"$ tarvel {serialPort} -h {host} -p {port} -> listening on {host}:{port}\r\n"
    b"$ tarvel COM3 -h 192.168.0.1 -p 8080      -> listening on 192.168.0.1:8080\r\n"
    b"$ tarvel COM3 -h 0.0.0.0 -p 8080          -> listening on *:8080\r\n"
    b"\r\n"
)


def startup_lines(serial, host, port, url_host):
    return (
        f"* Serial port {serial} opend.\r\n"
        f"* HTTP server listening on {host}:{port} started.\r\n"
        "\r\n"
        "For details, visit URL below.\r\n"
        f"http://{url_host}:{port}\r\n"
        "\r\n"
    ).encode()


def run(args, stdin=b"", argv0=None, timeout=10):
    """Runs the binary to its end with `stdin` as its whole input."""
    kwargs = {"input": stdin} if isinstance(stdin, bytes) else {"stdin": stdin}
    return subprocess.run(
        [argv0 or BIN, *args], executable=BIN, capture_output=True, timeout=timeout, **kwargs
    )


def bridge_args(device, www, port, *extra):
    return [device.path, "-p", str(port), "-r", str(www), *extra]


@pytest.mark.parametrize(
    "args",
    [[], ["--help"], ["COM3", "-h"], ["-h", "COM3"], ["--=x", "COM3"]],
    ids=["no-arguments", "help-alone", "missing-argument", "no-operand-left", "ambiguous"],
)
def test_usage_text_is_shown_with_status_0(args):
    result = run(args)
    assert result.returncode == 0
    assert result.stdout == BANNER + USAGE
    assert result.stderr == b""


@pytest.mark.parametrize(
    "host_args, host, url_host",
    [
        ([], "127.0.0.1", "localhost"),
        (["-h", "0.0.0.0"], "0.0.0.0", "localhost"),
        (["--host=localhost"], "localhost", "localhost"),
        (["-h", "127.1"], "127.1", "127.1"),
        (["-h*"], "*", "*"),
        pytest.param(["-h", "::1"], "::1", "[::1]", marks=needs_ipv6),
        pytest.param(["-h", "*6"], "*6", "*6", marks=needs_ipv6),
        pytest.param(["-h", "!6"], "!6", "!6", marks=needs_ipv6),
    ],
    ids=["default", "wildcard-ipv4", "host-name", "other-loopback-text", "star", "ipv6-literal",
         "ipv6-first", "ipv6-only"],
)
def test_startup_lines_then_q_ends_with_status_0(device, www, host_args, host, url_host):
    port = free_port()
    result = run(bridge_args(device, www, port, *host_args), stdin=b"q\n")
    assert result.returncode == 0, result.stderr
    assert result.stdout == BANNER + startup_lines(device.path, host, port, url_host)
    assert result.stderr == b""


def test_lines_other_than_q_are_passed_over(device, www):
    # If any of these ended the loop the status would be 0; they are all
    # passed over, so the input runs out.
    others = b"q \n q\nQ\nqq\nquit\n\n\tq\nq\r\r\n"
    result = run(bridge_args(device, www, free_port()), stdin=others)
    assert result.returncode == 1
    assert_error_line(result.stderr, b"standard input", b"end of file")


@pytest.mark.parametrize(
    "stdin", [b"x\nq\n", b"x\r\nq\r\n", b"x\nq", b"q\nnot read\n"],
    ids=["lf", "crlf", "last-line-without-lf", "rest-ignored"],
)
def test_q_line_ends_with_status_0(device, www, stdin):
    port = free_port()
    result = run(bridge_args(device, www, port), stdin=stdin)
    assert result.returncode == 0, result.stderr
    assert result.stdout == BANNER + startup_lines(device.path, "127.0.0.1", port, "localhost")
    assert result.stderr == b""


@pytest.mark.parametrize(
    "stdin", [b"", b"x\ny", subprocess.DEVNULL], ids=["empty", "no-q", "dev-null"]
)
def test_end_of_input_ends_with_status_1(device, www, stdin):
    port = free_port()
    result = run(bridge_args(device, www, port), stdin=stdin)
    assert result.returncode == 1
    assert result.stdout == BANNER + startup_lines(device.path, "127.0.0.1", port, "localhost")
    assert_error_line(result.stderr, b"standard input", b"end of file")


def test_error_line_names_the_program_without_its_directory(device, www):
    result = run(bridge_args(device, www, free_port()), argv0="/opt\\x/bin\\tarv")
    assert result.returncode == 1
    assert result.stderr.startswith(b"tarv: "), result.stderr


@pytest.mark.parametrize(
    "args, words",
    [
        (["/dev/no-such-device"], [b"/dev/no-such-device"]),
        (["COM3", "-p", "port"], [b"port"]),
    ],
    ids=["missing-device", "bad-port-text"],
)
def test_failed_start_ends_with_status_1(device, www, args, words):
    result = run([*args, "-r", str(www)], stdin=b"q\n")
    assert result.returncode == 1
    assert result.stdout == BANNER
    assert_error_line(result.stderr, *words)


def read_lines(fd, count, timeout=10.0):
    """The first `count` CR LF lines read from `fd` (fewer at time-out)."""
    out = b""
    deadline = time.monotonic() + timeout
    while out.count(b"\r\n") < count and time.monotonic() < deadline:
        if select.select([fd], [], [], max(0.0, deadline - time.monotonic()))[0]:
            chunk = os.read(fd, 4096)
            if not chunk:
                break
            out += chunk
    return out


@pytest.mark.parametrize("port_text", ["0", "00", "0x0", "(0)", "-0"])
def test_port_text_reading_as_0_shows_the_port_the_system_chose(device, www, port_text):
    proc = subprocess.Popen(
        [BIN, device.path, f"--port={port_text}", "-r", str(www)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
    )
    try:
        out = read_lines(proc.stdout.fileno(), 7)  # the banner's empty line and six more
        lines = out.split(b"\r\n")
        chosen = int(lines[2].removeprefix(b"* HTTP server listening on 127.0.0.1:").split(b" ")[0])
        assert chosen != 0
        assert out == BANNER + startup_lines(device.path, "127.0.0.1", chosen, "localhost")
        # The port shown is the one that answers.
        with socket.create_connection(("127.0.0.1", chosen), timeout=5) as c:
            c.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            assert c.recv(9) == b"HTTP/1.1 "
        proc.stdin.write(b"q\n")
        proc.stdin.flush()
        status, rest, err = finish(proc)
        assert (status, rest, err) == (0, b"", b"")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def test_second_instance_on_the_same_device_is_refused_and_frees_its_port(device, www):
    first = start_waiting(device, www)
    port = free_port()
    second = run(bridge_args(device, www, port), stdin=b"q\n")
    assert second.returncode == 1
    assert second.stdout == BANNER
    # Root passes TIOCEXCL and meets the lock; anyone else is refused at the open.
    assert_error_line(second.stderr, device.path.encode())
    assert b"in use by another program" in second.stderr or b"busy" in second.stderr
    other = Device()
    try:
        third = run(bridge_args(other, www, port), stdin=b"q\n")
        assert third.returncode == 0, third.stderr
        assert third.stdout == BANNER + startup_lines(other.path, "127.0.0.1", port, "localhost")
    finally:
        other.close()
    first.stdin.write(b"q\n")
    first.stdin.flush()
    assert finish(first) == (0, b"", b"")


def closed_pipe():
    reader, writer = os.pipe()
    os.close(reader)
    return writer


def full_after_banner(tmp_path):
    """A file that takes the banner and not one byte more: the next write
    fails with EFBIG (SIGXFSZ ignored, as it is ignored for SIGPIPE)."""

    def limit():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (len(BANNER), len(BANNER)))

    path = tmp_path / "stdout"
    return os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC), limit, path


@pytest.mark.parametrize(
    "target, with_device, reason",
    [
        ("closed-pipe", False, b"Broken pipe"),
        ("dev-full", False, b"No space left on device"),
        ("dev-full", True, b"No space left on device"),
        ("full-after-banner", False, b"File too large"),
        ("full-after-banner", True, b"File too large"),
    ],
    ids=["banner-closed-pipe", "banner-dev-full", "banner-dev-full-bridge", "usage-text",
         "startup-lines"],
)
def test_failed_write_to_standard_output_ends_with_status_1(
    device, www, tmp_path, target, with_device, reason
):
    preexec, written = None, None
    if target == "closed-pipe":
        out = closed_pipe()
    elif target == "dev-full":
        out = os.open("/dev/full", os.O_WRONLY)
    else:
        out, preexec, written = full_after_banner(tmp_path)
    args = bridge_args(device, www, free_port()) if with_device else []
    try:
        result = subprocess.run(
            [BIN, *args], input=b"q\n", stdout=out, stderr=subprocess.PIPE,
            preexec_fn=preexec, timeout=10,
        )
    finally:
        os.close(out)
    assert result.returncode == 1
    assert_error_line(result.stderr, b"writing standard output: " + reason)
    if written:
        assert written.read_bytes() == BANNER


def start_waiting(device, www, stdin=subprocess.PIPE):
    """The binary started and waiting in its console loop."""
    port = free_port()
    proc = subprocess.Popen(
        [BIN, *bridge_args(device, www, port)],
        stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
    )
    expected = BANNER + startup_lines(device.path, "127.0.0.1", port, "localhost")
    assert read_exactly(proc.stdout.fileno(), len(expected), 10.0) == expected
    return proc


def finish(proc, timeout=5):
    """(status, rest of standard output, standard error) once `proc` ends."""
    try:
        status = proc.wait(timeout)
        return status, proc.stdout.read(), proc.stderr.read()
    finally:
        stop_process(proc)


@pytest.mark.parametrize("signo", [signal.SIGINT, signal.SIGQUIT, signal.SIGHUP])
def test_interrupt_ends_with_status_252_and_nothing_written(device, www, signo):
    proc = start_waiting(device, www)
    proc.send_signal(signo)
    status, rest, err = finish(proc)
    assert (status, rest, err) == (252, b"", b"")


def test_device_going_away_ends_the_wait_at_once(device, www):
    proc = start_waiting(device, www)
    # The operator types nothing and standard input stays open: only the
    # serial error can end the wait.
    device.close()
    status, rest, err = finish(proc)
    assert (status, rest) == (1, b"")
    assert_error_line(err, b"standard input: ")
    # The description ends with the serial error's own text.
    serial_text = err[:-1].split(b"standard input: ", 1)[1]
    assert serial_text.startswith(b"read: ")


@pytest.mark.parametrize(
    "ending", ["q", "ctrl-d", "sigint"],
)
def test_terminal_is_left_blocking(device, www, ending):
    # Asio puts standard input into non-blocking mode; on a terminal that mode
    # belongs to the terminal, shared with the shell that started us.
    master, slave = pty.openpty()
    try:
        assert not fcntl.fcntl(slave, fcntl.F_GETFL) & os.O_NONBLOCK
        proc = start_waiting(device, www, stdin=slave)
        time.sleep(0.2)  # let the loop start its read
        if ending == "sigint":
            proc.send_signal(signal.SIGINT)
        else:
            os.write(master, b"q\n" if ending == "q" else b"\x04")
        status, _, err = finish(proc)
        assert status == {"q": 0, "ctrl-d": 1, "sigint": 252}[ending], err
        assert not fcntl.fcntl(slave, fcntl.F_GETFL) & os.O_NONBLOCK
    finally:
        os.close(master)
        os.close(slave)
