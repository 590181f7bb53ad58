"""A real browser drives the serial port: headless Chromium loads pages, the
pages talk to /serial over a WebSocket, and the test plays the device on the
pseudo-terminal. The test steers Chromium and reads its pages through the
DevTools protocol."""

import asyncio
import contextlib
import functools
import http.server
import json
import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import threading
import time
import urllib.request

import pytest
import websockets

from helpers import run

CHROMIUM = shutil.which("chromium")
README = pathlib.Path(__file__).resolve().parent.parent / "README.md"

pytestmark = pytest.mark.skipif(CHROMIUM is None, reason="chromium is not installed (scripts/install-deps --test)")

# The page sends one command, shows the device's answer and then sends what
# it shows back as a second command, so the test sees on the device side what
# reached the page's document.
PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>serial</title></head>
<body><pre id="answer">waiting</pre>
<script>
const answer = document.getElementById("answer");
const ws = new WebSocket("ws://" + location.host + "/serial");
ws.onopen = () => ws.send(JSON.stringify({type: "text", value: "hello from the page \\u00e9"}));
ws.onmessage = (event) => {
  const message = JSON.parse(event.data);
  answer.textContent = message.type + ":" + message.value;
  ws.send(JSON.stringify({type: "text", value: "shown " + answer.textContent}));
};
ws.onerror = () => { answer.textContent = "error"; };
</script></body></html>
"""

# Everything that would make the browser talk to anything but the bridge is
# off; host names resolve to nothing, so even a missed switch stays local.
# Two names stand for this machine under names that are not loopback
# names: its own (MACHINE), by which the bridge is reached, and another
# site's (evil.test).
MACHINE = socket.gethostname()
OFFLINE_FLAGS = [
    "--headless",
    "--no-sandbox",
    "--disable-gpu",
    "--no-first-run",
    "--no-default-browser-check",
    "--disable-background-networking",
    "--disable-sync",
    "--disable-component-update",
    "--disable-default-apps",
    "--disable-extensions",
    "--disable-breakpad",
    "--disable-client-side-phishing-detection",
    "--disable-domain-reliability",
    "--metrics-recording-only",
    "--no-pings",
    "--mute-audio",
    f"--host-resolver-rules=MAP {MACHINE} 127.0.0.1, MAP evil.test 127.0.0.1, MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
]

# A cold browser start can take a while on a loaded machine.
START_TIMEOUT = 60


class Browser:
    """One Chromium process and a DevTools connection to its page."""

    def __init__(self, process, log, devtools):
        self.process = process
        self.log = log
        self.devtools = devtools
        self._next_id = 0

    def check_alive(self):
        if self.process.poll() is not None:
            pytest.fail(f"chromium ended with {self.process.returncode}: {self.log.read_text()[-2000:]}")

    async def call(self, method, **params):
        self._next_id += 1
        await self.devtools.send(json.dumps({"id": self._next_id, "method": method, "params": params}))
        while True:
            reply = json.loads(await asyncio.wait_for(self.devtools.recv(), START_TIMEOUT))
            if reply.get("id") == self._next_id:
                assert "error" not in reply, reply
                return reply["result"]

    async def evaluate(self, expression, may_fail=False):
        result = await self.call("Runtime.evaluate", expression=expression, returnByValue=True)
        if may_fail and "exceptionDetails" in result:
            return None
        assert "exceptionDetails" not in result, result
        return result["result"].get("value")

    async def wait_for(self, expression, timeout=20):
        """The first truthy value of `expression` in the page; while a page is
        still loading, the expression may fail."""
        deadline = time.monotonic() + timeout
        while True:
            self.check_alive()
            value = await self.evaluate(expression, may_fail=True)
            if value:
                return value
            if time.monotonic() > deadline:
                pytest.fail(f"{expression} stayed {value!r}")
            await asyncio.sleep(0.1)

    async def navigate(self, url):
        await self.call("Page.navigate", url=url)


def devtools_port(profile, process, log):
    """The port Chromium chose for DevTools, from the file it writes then."""
    active = profile / "DevToolsActivePort"
    deadline = time.monotonic() + START_TIMEOUT
    while time.monotonic() < deadline:
        if process.poll() is not None:
            pytest.fail(f"chromium ended with {process.returncode}: {log.read_text()[-2000:]}")
        lines = active.read_text().split("\n") if active.exists() else []
        if len(lines) >= 2 and lines[0]:
            return int(lines[0])
        time.sleep(0.05)
    pytest.fail("chromium did not open its DevTools port")


@contextlib.asynccontextmanager
async def chromium(tmp_path, url):
    profile = tmp_path / "profile"
    profile.mkdir()
    log = tmp_path / "chromium.log"
    with open(log, "wb") as log_file:
        process = subprocess.Popen(
            [CHROMIUM, *OFFLINE_FLAGS, "--remote-debugging-port=0", f"--user-data-dir={profile}", url],
            stdin=subprocess.DEVNULL,
            stdout=log_file,
            stderr=subprocess.STDOUT,
            start_new_session=True,
        )
    try:
        port = await asyncio.to_thread(devtools_port, profile, process, log)
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=START_TIMEOUT) as reply:
            targets = json.load(reply)
        page = next(t for t in targets if t["type"] == "page")
        async with websockets.connect(page["webSocketDebuggerUrl"], max_size=None) as devtools:
            yield Browser(process, log, devtools)
    finally:
        # The browser runs in its own process group: end it and its helpers.
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()


async def read_line(device, browser, timeout):
    """One line written by the bridge to the device, with its line feed; what
    came before the time-out otherwise. Fails at once if the browser ends."""
    out = b""
    deadline = time.monotonic() + timeout
    while not out.endswith(b"\n") and time.monotonic() < deadline:
        browser.check_alive()
        out += await asyncio.to_thread(device.read, 1, 0.2)
    return out


def test_page_in_a_browser_drives_the_serial_port(bridge, device, www, tmp_path):
    (www / "index.html").write_text(PAGE, encoding="utf-8")

    async def body():
        async with chromium(tmp_path, bridge.url + "/") as browser:
            command = await read_line(device, browser, timeout=START_TIMEOUT)
            assert command == "hello from the page \u00e9\n".encode()

            device.write(b"answer from the device\n")
            shown = await read_line(device, browser, timeout=20)
            assert shown == b"shown text:answer from the device\n"

    run(body(), 3 * START_TIMEOUT)


def readme_page():
    """The example page of README.md, as a reader would copy it."""
    pages = re.findall(r"^```html\n(.*?)^```$", README.read_text(encoding="utf-8"), re.M | re.S)
    assert len(pages) == 1, "README.md has one example page"
    return pages[0]


def test_readme_page_sends_a_typed_line_and_shows_the_answer(bridge, device, www, tmp_path):
    (www / "index.html").write_text(readme_page(), encoding="utf-8")
    log = "document.getElementById('log').textContent"

    async def body():
        async with chromium(tmp_path, bridge.url + "/") as browser:
            await browser.wait_for(f"{log}.includes('connected')", timeout=START_TIMEOUT)
            await browser.evaluate(
                "document.getElementById('line').value = 'hello from the README \u00e9';"
                "document.querySelector('button').click()"
            )
            assert await read_line(device, browser, timeout=20) == "hello from the README \u00e9\n".encode()

            device.write("21 \u00b0C\n".encode())
            await browser.wait_for(f"{log}.includes('21 \u00b0C')")
            assert (await browser.evaluate(log)).split("\n") == [
                "connected",
                "> hello from the README \u00e9",
                "21 \u00b0C",
                "",
            ]

    run(body(), 3 * START_TIMEOUT)


# Opens the bridge by a fixed address and sends one command once connected;
# `outcome` tells the test how it went.
PROBE = """<!doctype html>
<meta charset="utf-8"><title>probe</title>
<script>
  window.outcome = "pending";
  const ws = new WebSocket("ws://{machine}:{port}/serial");
  ws.onopen = () => {{
    window.outcome = "open";
    ws.send(JSON.stringify({{ type: "text", value: "from " + location.origin }}));
  }};
  ws.onclose = (event) => {{
    if (window.outcome === "pending") window.outcome = "refused " + event.code;
  }};
</script>
"""


@contextlib.contextmanager
def other_site(directory):
    """A plain HTTP server for `directory` on another port of this machine."""
    handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=str(directory))
    handler.log_message = lambda *args: None
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield server.server_address[1]
    finally:
        server.shutdown()
        server.server_close()
        thread.join()


def test_page_of_another_site_or_from_a_file_is_refused_while_the_same_page_from_the_bridge_works(bridge, device, www, tmp_path):
    page = PROBE.format(machine=MACHINE, port=bridge.port)
    evil = tmp_path / "evil"
    evil.mkdir()
    (evil / "index.html").write_text(page, encoding="utf-8")
    (www / "index.html").write_text(page, encoding="utf-8")
    # The other site once its name resolves to this machine: the browser
    # takes the bridge's pages, and the bridge, for that site's own.
    (www / "rebound.html").write_text(PROBE.format(machine="evil.test", port=bridge.port), encoding="utf-8")

    async def body():
        with other_site(evil) as evil_port:
            async with chromium(tmp_path, f"http://evil.test:{evil_port}/") as browser:
                settled = "window.outcome !== 'pending' && window.outcome"
                assert await browser.wait_for(settled, START_TIMEOUT) == "refused 1006"
                # The same page opened from a file: its Origin is "null".
                await browser.navigate((evil / "index.html").as_uri())
                assert await browser.wait_for(f"location.protocol === 'file:' && {settled}") == "refused 1006"
                await browser.navigate(f"http://evil.test:{bridge.port}/rebound.html")
                rebound = f"location.port === '{bridge.port}' && {settled}"
                assert await browser.wait_for(rebound) == "refused 1006"

                await browser.navigate(f"http://{MACHINE}:{bridge.port}/")
                assert await browser.wait_for("window.outcome === 'open'")
                # The first bytes the device receives are this page's: the
                # refused page's command never reached it.
                line = await read_line(device, browser, timeout=20)
                assert line == f"from http://{MACHINE}:{bridge.port}\n".encode()

    run(body(), 3 * START_TIMEOUT)
