"""The program as the operator sees it: banner, usage text, start-up lines,
the console loop that waits for "q", and the exit statuses."""

import fcntl
import os
import pty
import signal
import subprocess
import time

import pytest

from conftest import BIN, free_port, read_exactly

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


def assert_error_line(stderr, *words):
    """One line "tarvel: <description>" ended by a bare line feed."""
    assert stderr.startswith(b"tarvel: ") and stderr.endswith(b"\n"), stderr
    assert stderr.count(b"\n") == 1 and b"\r" not in stderr, stderr
    for word in words:
        assert word in stderr, stderr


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
    ],
    ids=["default", "wildcard-ipv4", "host-name", "other-loopback-text", "star"],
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
    try:
        status = proc.wait(timeout)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    rest, err = proc.stdout.read(), proc.stderr.read()
    for f in (proc.stdin, proc.stdout, proc.stderr):
        if f:
            f.close()
    return status, rest, err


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
