"""A real browser drives the serial port: headless Chromium loads a page from
the public directory, the page talks to /serial over a WebSocket, and the test
plays the device on the pseudo-terminal."""

import os
import shutil
import signal
import subprocess
import time

import pytest

CHROMIUM = shutil.which("chromium")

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
    "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
]


def read_line(device, browser, log, timeout):
    """One line written by the bridge to the device, with its line feed; what
    came before the time-out otherwise. Fails at once if the browser ends."""
    out = b""
    deadline = time.monotonic() + timeout
    while not out.endswith(b"\n") and time.monotonic() < deadline:
        if browser.poll() is not None:
            pytest.fail(f"chromium ended with {browser.returncode}: {log.read_text()[-2000:]}")
        out += device.read(1, timeout=0.2)
    return out


@pytest.mark.skipif(CHROMIUM is None, reason="chromium is not installed (scripts/install-deps --test)")
def test_page_in_a_browser_drives_the_serial_port(bridge, device, www, tmp_path):
    (www / "index.html").write_text(PAGE, encoding="utf-8")
    profile = tmp_path / "profile"
    profile.mkdir()
    log = tmp_path / "chromium.log"
    with open(log, "wb") as log_file:
        browser = subprocess.Popen(
            [CHROMIUM, *OFFLINE_FLAGS, f"--user-data-dir={profile}", bridge.url + "/"],
            stdin=subprocess.DEVNULL,
            stdout=log_file,
            stderr=subprocess.STDOUT,
            start_new_session=True,
        )
    try:
        # A cold browser start can take a while on a loaded machine.
        command = read_line(device, browser, log, timeout=60)
        assert command == "hello from the page \u00e9\n".encode()

        device.write(b"answer from the device\n")
        shown = read_line(device, browser, log, timeout=20)
        assert shown == b"shown text:answer from the device\n"
    finally:
        # The browser runs in its own process group: end it and its helpers.
        os.killpg(browser.pid, signal.SIGKILL)
        browser.wait()
