"""Fixtures for end-to-end tests: a pseudo-terminal playing the serial device
and the built binary started on a free loopback port."""

import os
import pty
import select
import socket
import subprocess
import time

import pytest

BIN = os.environ.get("TARVEL_BIN", os.path.join(os.path.dirname(__file__), "..", "build", "tarvel"))


def read_exactly(fd, count: int, timeout: float = 5.0) -> bytes:
    """`count` bytes from `fd`, or fewer at time-out or end of file. A pty
    master fails with EIO while no slave is open; that is waited out."""
    out = b""
    deadline = time.monotonic() + timeout
    while len(out) < count:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        if select.select([fd], [], [], left)[0]:
            try:
                chunk = os.read(fd, count - len(out))
            except (BlockingIOError, OSError):
                time.sleep(0.01)
                continue
            if not chunk:
                break
            out += chunk
    return out


class Device:
    """The device side of a pseudo-terminal; the bridge opens `path`."""

    def __init__(self):
        self.master, slave = pty.openpty()
        self.path = os.ttyname(slave)
        # The slave stays open here too, so the pty keeps its settings until
        # the bridge has opened it.
        self._slave = slave
        os.set_blocking(self.master, False)

    def write(self, data: bytes):
        view = memoryview(data)
        while view:
            try:
                n = os.write(self.master, view)
                view = view[n:]
            except BlockingIOError:
                select.select([], [self.master], [], 1)

    def read(self, count: int, timeout: float = 5.0) -> bytes:
        """Exactly `count` bytes written by the bridge, or fewer on time-out."""
        return read_exactly(self.master, count, timeout)

    def read_for(self, seconds: float) -> bytes:
        """Everything written by the bridge within `seconds`."""
        out = b""
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return out
            r, _, _ = select.select([self.master], [], [], left)
            if r:
                try:
                    out += os.read(self.master, 65536)
                except (BlockingIOError, OSError):
                    time.sleep(0.01)

    def release_slave(self):
        if self._slave is not None:
            os.close(self._slave)
            self._slave = None

    def close(self):
        self.release_slave()
        if self.master is not None:
            os.close(self.master)
            self.master = None


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Bridge:
    """The running binary: its process, port and device."""

    def __init__(self, proc, port, device, root):
        self.proc = proc
        self.port = port
        self.device = device
        self.root = root
        self.url = f"http://127.0.0.1:{port}"
        self.ws_url = f"ws://127.0.0.1:{port}/serial"

    def quit(self, timeout=5):
        self.proc.stdin.write(b"q\n")
        self.proc.stdin.flush()
        return self.proc.wait(timeout)


def stop_process(proc):
    """Kills `proc` if it still runs, reaps it and closes its pipes."""
    if proc.poll() is None:
        proc.kill()
        proc.wait()
    for f in (proc.stdin, proc.stdout, proc.stderr):
        if f:
            f.close()


def start_bridge(device, root, port=None, extra_args=(), stdin=subprocess.PIPE):
    port = port or free_port()
    args = [BIN, device.path, "-h", "127.0.0.1", "-p", str(port), "-r", str(root), *extra_args]
    proc = subprocess.Popen(args, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"bridge exited early: {proc.returncode} {proc.stderr.read()!r}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                break
        except OSError:
            time.sleep(0.02)
    else:
        proc.kill()
        raise RuntimeError("bridge did not start listening")
    return Bridge(proc, port, device, root)


@pytest.fixture
def device():
    d = Device()
    yield d
    d.close()


@pytest.fixture
def www(tmp_path):
    root = tmp_path / "www"
    root.mkdir()
    return root


@pytest.fixture
def bridge(device, www):
    b = start_bridge(device, www)
    yield b
    stop_process(b.proc)


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: takes half a minute or more; -m 'not slow' leaves it out")
