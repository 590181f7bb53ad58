#!/usr/bin/python3
"""Runs the serial-to-WebSocket scenarios against this program and the peers
a user might pick instead, on loopback with a pseudo-terminal as the device,
and prints one Markdown table per scenario.

Servers: tarvel; socat (pty to TCP) + websockify; ser2net + websockify. The
device is bench/tools/pty_stream, the clients bench/tools/ws_load. Server CPU
is utime+stime (+ reaped children) of the whole process tree from /proc;
memory is the sum of Pss_Anon over the tree: the anonymous (heap and stack)
pages, those shared copy-on-write by forked processes split among them, and
no pages of files such as shared libraries, whose share moves with whatever
else runs on the machine.

Usage: scenarios.py --build DIR [--only 1,2,...] [--peers tarvel,socat,ser2net]
"""

import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

CLK_TCK = os.sysconf("SC_CLK_TCK")
LINE_BYTES = 32
BAUD_LINES = 115200 // 10 // LINE_BYTES  # 8N1: ten bits a byte
CLIENT_THREADS = 4


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=10):
    """Waits until something listens on the port, without connecting (socat
    would take a probe for its one client)."""
    want = f":{port:04X} "
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open("/proc/net/tcp") as f:
            for line in f:
                fields = line.split()
                if len(fields) > 3 and fields[1].endswith(want.strip()) and fields[3] == "0A":
                    return
        time.sleep(0.02)
    raise RuntimeError(f"nothing listens on port {port}")


# --- /proc -------------------------------------------------------------------

def children_map():
    kids = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        kids.setdefault(ppid, []).append(int(name))
    return kids


def tree(roots):
    kids = children_map()
    out, todo = [], list(roots)
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(kids.get(p, []))
    return out


def cpu_seconds(pids):
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        # utime stime cutime cstime: fields 14..17 of stat, 11..14 here
        total += sum(int(x) for x in fields[11:15])
    return total / CLK_TCK


def voluntary_switches(pids):
    total = 0
    for p in pids:
        try:
            tasks = os.listdir(f"/proc/{p}/task")
        except OSError:
            continue
        for t in tasks:
            try:
                with open(f"/proc/{p}/task/{t}/status") as f:
                    for line in f:
                        if line.startswith("voluntary_ctxt_switches:"):
                            total += int(line.split()[1])
            except OSError:
                pass
    return total


def memory_kib(pids, field="Pss_Anon:"):
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith(field):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


# --- the device and the clients ----------------------------------------------

class Device:
    def __init__(self, build):
        self.proc = subprocess.Popen([f"{build}/pty_stream", "--line-bytes", str(LINE_BYTES)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.path = self.proc.stdout.readline().strip()

    def send(self, cmd):
        self.proc.stdin.write(cmd + "\n")
        self.proc.stdin.flush()

    def stop(self):
        """Stops writing; returns (lines, seconds)."""
        self.send("stop")
        words = self.proc.stdout.readline().split()
        return int(words[1]), float(words[5])

    def close(self):
        self.send("quit")
        self.proc.wait(5)


class Load:
    def __init__(self, build, port, n, slow=0, latency=False, busy=False):
        args = [f"{build}/ws_load", "--port", str(port), "-c", str(n),
                "-t", str(min(n, CLIENT_THREADS))]
        if slow:
            args += ["--slow", str(slow)]
        if latency:
            args.append("--latency")
        if busy:
            args.append("--busy")
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        words = self.proc.stdout.readline().split()
        if not words or words[0] != "ready":
            raise RuntimeError("ws_load did not start")
        self.opened, self.failed, self.open_ms = int(words[1]), int(words[2]), float(words[3])

    def snap(self):
        self.proc.stdin.write("snap\n")
        self.proc.stdin.flush()
        words = self.proc.stdout.readline().split()
        return {words[i]: words[i + 1] for i in range(0, len(words) - 1, 2)}

    def send(self, cmd):
        self.proc.stdin.write(cmd + "\n")
        self.proc.stdin.flush()

    def close(self):
        try:
            self.send("quit")
            self.proc.wait(10)
        except (OSError, subprocess.TimeoutExpired):
            self.proc.kill()
            self.proc.wait()


# --- the servers ----------------------------------------------------------------

class Server:
    """One server under test; `procs` are the roots of its process tree."""

    def __init__(self, kind, build, device, tmp):
        self.kind = kind
        self.port = free_port()
        self.procs = []
        quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if kind == "tarvel":
            www = os.path.join(tmp, "www")
            os.makedirs(www, exist_ok=True)
            self.procs.append(subprocess.Popen(
                [f"{build}/tarvel", device.path, "-h", "127.0.0.1", "-p", str(self.port), "-r", www],
                stdin=subprocess.PIPE, **quiet))
        else:
            tcp = free_port()
            if kind == "socat":
                self.procs.append(subprocess.Popen(
                    ["socat", f"TCP-LISTEN:{tcp},bind=127.0.0.1,reuseaddr",
                     f"FILE:{device.path},raw,echo=0"], **quiet))
            else:
                cfg = os.path.join(tmp, "ser2net.yaml")
                with open(cfg, "w") as f:
                    f.write("connection: &bench\n"
                            f"  accepter: tcp,127.0.0.1,{tcp}\n"
                            f"  connector: serialdev,{device.path},115200n81,local\n"
                            "  options:\n"
                            "    max-connections: 1100\n")
                self.procs.append(subprocess.Popen(["ser2net", "-n", "-u", "-c", cfg], **quiet))
            wait_port(tcp)
            self.procs.append(subprocess.Popen(
                ["websockify", f"127.0.0.1:{self.port}", f"127.0.0.1:{tcp}"], **quiet))
        wait_port(self.port)
        time.sleep(0.3)

    def pids(self):
        return tree([p.pid for p in self.procs])

    def cpu(self):
        return cpu_seconds(self.pids())

    def memory_kib(self):
        return memory_kib(self.pids())

    def switches(self):
        return voluntary_switches(self.pids())

    def close(self):
        for p in self.procs:
            for pid in reversed(tree([p.pid])):
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            p.wait()
        time.sleep(0.2)


LABELS = {"tarvel": "tarvel", "socat": "socat + websockify", "ser2net": "ser2net + websockify"}


def supports(kind, clients):
    # socat serves one TCP connection; a second one gets no data.
    return kind != "socat" or clients <= 1


# --- scenarios -----------------------------------------------------------------

def scenario_latency(ctx):
    rate, seconds = 500, 4
    rows = []
    for n in (1, 100):
        for kind in ctx.kinds:
            if not supports(kind, n):
                rows.append([LABELS[kind], n, "n/a", "n/a", "n/a", "n/a", "one connection only"])
                continue
            srv = Server(kind, ctx.build, ctx.device, ctx.tmp)
            load = Load(ctx.build, srv.port, n, latency=True)
            time.sleep(0.5)
            ctx.device.send(f"rate {rate}")
            time.sleep(0.5)
            load.snap()
            time.sleep(seconds)
            s = load.snap()
            ctx.device.stop()
            load.close()
            srv.close()
            rows.append([LABELS[kind], n, s["lat_n"], ms(int(s["p50_us"])), ms(int(s["p99_us"])),
                         ms(float(s["max_us"])), f"client CPU {s['cpu_s']} s"])
    table(f"1. Latency, device line to client message ({rate} lines/s for {seconds} s, "
          f"{LINE_BYTES}-byte lines)",
          ["server", "clients", "samples", "p50 ms", "p99 ms", "max ms", "note"], rows)


def measure_stream(ctx, kind, n, start_cmd, seconds, warmup=1.0, slow=0):
    srv = Server(kind, ctx.build, ctx.device, ctx.tmp)
    load = Load(ctx.build, srv.port, n, slow=slow)
    time.sleep(0.5 if n < 100 else 1.5)
    ctx.device.send(start_cmd)
    time.sleep(warmup)
    load.snap()
    cpu0, t0 = srv.cpu(), time.monotonic()
    time.sleep(seconds)
    s = load.snap()
    cpu1, t1 = srv.cpu(), time.monotonic()
    lines, dev_secs = ctx.device.stop()
    load.close()
    srv.close()
    secs = t1 - t0
    msgs = int(s["msgs"])
    return {
        "opened": load.opened, "msgs": msgs, "secs": secs, "cpu": cpu1 - cpu0,
        "min": int(s["min_conn"]) / secs, "max": int(s["max_conn"]) / secs,
        "closed": int(s["closed"]), "client_cpu": s["cpu_s"], "device_rate": lines / dev_secs,
    }


def scenario_fanout(ctx):
    rows = []
    seconds = 5
    for n in (1, 10, 100, 1000):
        for kind in ctx.kinds:
            if not supports(kind, n):
                rows.append([LABELS[kind], "flat out", n] + ["n/a"] * 6)
                continue
            r = measure_stream(ctx, kind, n, "flat", seconds)
            rows.append(stream_row(kind, "flat out", n, r))
    for kind in ctx.kinds:
        n = 1000
        if not supports(kind, n):
            rows.append([LABELS[kind], "115200 baud", n] + ["n/a"] * 6)
            continue
        r = measure_stream(ctx, kind, n, f"rate {BAUD_LINES}", 10)
        rows.append(stream_row(kind, "115200 baud", n, r))
    table(f"2. Fan-out ({LINE_BYTES}-byte lines; flat out = as fast as the pty takes them; "
          f"115200 baud = {BAUD_LINES} lines/s; {seconds} s or 10 s measured after 1 s)",
          ["server", "device", "clients", "delivered msgs/s", "per client min–max /s",
           "server CPU %", "CPU s per 10⁶ msgs", "clients cut off", "client CPU s"], rows)


def stream_row(kind, device, n, r):
    rate = r["msgs"] / r["secs"]
    per_million = r["cpu"] / (r["msgs"] / 1e6) if r["msgs"] else float("inf")
    return [LABELS[kind], device, f"{n} ({r['opened']} open)" if r["opened"] != n else n,
            f"{rate:,.0f}", f"{r['min']:,.0f}–{r['max']:,.0f}", f"{100 * r['cpu'] / r['secs']:.0f}",
            f"{per_million:.2f}", r["closed"], r["client_cpu"]]


def scenario_idle(ctx):
    rows = []
    seconds = 10
    for kind in ctx.kinds:
        n = 10 if supports(kind, 10) else 1
        srv = Server(kind, ctx.build, ctx.device, ctx.tmp)
        load = Load(ctx.build, srv.port, n)
        time.sleep(1)
        cpu0, sw0 = srv.cpu(), srv.switches()
        time.sleep(seconds)
        cpu1, sw1 = srv.cpu(), srv.switches()
        load.close()
        srv.close()
        rows.append([LABELS[kind], n, f"{1000 * (cpu1 - cpu0):.0f}", sw1 - sw0,
                     f"{(sw1 - sw0) / seconds:.1f}"])
    table(f"3. Idle cost: port open, idle clients, {seconds} s",
          ["server", "clients", "server CPU ms", "voluntary context switches", "per second"], rows)


def scenario_memory(ctx):
    rows = []
    n = 1000
    for kind in ctx.kinds:
        srv = Server(kind, ctx.build, ctx.device, ctx.tmp)
        time.sleep(0.5)
        m0 = srv.memory_kib()
        if not supports(kind, n):
            srv.close()
            rows.append([LABELS[kind], f"{m0:,}", "n/a", "n/a"])
            continue
        load = Load(ctx.build, srv.port, n)
        time.sleep(2)
        m1 = srv.memory_kib()
        opened = load.opened
        load.close()
        srv.close()
        rows.append([LABELS[kind], f"{m0:,}", f"{m1:,} ({opened} open)",
                     f"{(m1 - m0) / max(opened, 1):.1f}"])
    table(f"4. Memory (Pss_Anon in KiB, summed over the server's processes) with 0 and {n} idle "
          "WebSocket connections",
          ["server", "0 connections", f"{n} connections", "KiB per connection"], rows)


def scenario_slow(ctx):
    rows = []
    seconds = 30
    n = 11
    for kind in ctx.kinds:
        if not supports(kind, n):
            rows.append([LABELS[kind]] + ["n/a"] * 7)
            continue
        srv = Server(kind, ctx.build, ctx.device, ctx.tmp)
        load = Load(ctx.build, srv.port, n, slow=1)
        time.sleep(0.5)
        m0 = srv.memory_kib()
        ctx.device.send("flat")
        load.snap()
        t0 = time.monotonic()
        peak = m0
        while time.monotonic() - t0 < seconds:
            time.sleep(1)
            peak = max(peak, srv.memory_kib())
        s = load.snap()
        secs = time.monotonic() - t0
        lines, dev_secs = ctx.device.stop()
        end = srv.memory_kib()
        load.send("wake")
        time.sleep(2)
        code = load.snap()["slow_close"]
        load.close()
        srv.close()
        rows.append([LABELS[kind], f"{lines / dev_secs:,.0f}",
                     f"{int(s['min_conn']) / secs:,.0f}–{int(s['max_conn']) / secs:,.0f}",
                     f"{m0:,}", f"{peak:,}", f"{end:,}", code, s["closed"]])
    table(f"5. One client stops reading while the device streams flat out for {seconds} s "
          f"({n - 1} other clients)",
          ["server", "device lines/s", "others per client /s", "memory KiB before", "peak",
           "after", "slow client's close code", "others cut off"], rows)


def scenario_stalled(ctx):
    """Clients that stop reading while the device streams flat out, one and
    then many; afterwards the device slows to a rate and the clients that
    read measure the latency, with the stalled ones still connected. What
    the memory grows by during the stream with many beyond what it grows by
    with one is the stalled clients' own cost: the log of messages that the
    one already makes the server keep is in both, and the connections were
    counted before the stream."""
    rows = []
    readers, seconds, rate = 10, 5, 500
    for kind in ctx.kinds:
        grown_one = None
        for stalled in (1, 200):
            if not supports(kind, stalled + readers):
                rows.append([LABELS[kind], stalled] + ["n/a"] * 8)
                continue
            srv = Server(kind, ctx.build, ctx.device, ctx.tmp)
            load = Load(ctx.build, srv.port, stalled + readers, slow=stalled, latency=True)
            time.sleep(1.5)
            m0 = srv.memory_kib()
            ctx.device.send("flat")
            t0 = time.monotonic()
            peak = m0
            while time.monotonic() - t0 < seconds:
                time.sleep(0.5)
                peak = max(peak, srv.memory_kib())
            lines, dev_secs = ctx.device.stop()
            time.sleep(0.5)
            held = srv.memory_kib()
            ctx.device.send(f"rate {rate}")
            time.sleep(0.5)
            load.snap()
            time.sleep(4)
            s = load.snap()
            ctx.device.stop()
            load.send("wake")
            time.sleep(2)
            codes = load.snap()["slow_close"].split(",")
            load.close()
            srv.close()
            closes = ", ".join(f"{codes.count(c)} × {c}" for c in sorted(set(codes)))
            if grown_one is None:
                grown_one = held - m0
                each = "–"
            else:
                each = f"{(held - m0 - grown_one) / (stalled - 1):.1f}"
            rows.append([LABELS[kind], stalled, f"{lines / dev_secs:,.0f}", f"{m0:,}",
                         f"{peak:,}", f"{held:,}", each, ms(int(s["p50_us"])),
                         ms(int(s["p99_us"])), closes])
    table(f"6. Clients stop reading while the device streams flat out for {seconds} s "
          f"({readers} others read); then {rate} lines/s for 4 s, the stalled ones still open",
          ["server", "stalled clients", "device lines/s", "memory KiB before", "peak",
           "after the stream", "growth KiB per stalled client beyond the first",
           f"others' p50 ms at {rate}/s", "p99 ms", "stalled clients' close codes"], rows)


def scenario_pty(ctx):
    """The pty alone: pty_stream reading its own slave, no server."""
    dev = subprocess.Popen([f"{ctx.build}/pty_stream", "--line-bytes", str(LINE_BYTES), "--self-read"],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    dev.stdout.readline()
    dev.stdin.write("drain\nflat\n")
    dev.stdin.flush()
    dev.stdout.readline()
    time.sleep(3)
    dev.stdin.write("stop\ndrained\nquit\n")
    dev.stdin.flush()
    words = dev.stdout.readline().split()
    lines, secs = int(words[1]), float(words[5])
    dev.wait(5)
    table("0. Baseline: the pty alone (writer and reader in one process, 64 KiB reads)",
          ["lines/s", "MB/s"], [[f"{lines / secs:,.0f}", f"{lines * LINE_BYTES / secs / 1e6:.0f}"]])


def ms(us):
    return f"{us / 1000:.3f}"


def table(title, header, rows):
    print(f"\n### {title}\n")
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for r in rows:
        print("| " + " | ".join(str(x) for x in r) + " |")
    sys.stdout.flush()


class Ctx:
    pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--only", default="0,1,2,3,4,5,6")
    ap.add_argument("--peers", default="tarvel,socat,ser2net")
    args = ap.parse_args()
    ctx = Ctx()
    ctx.build = os.path.abspath(args.build)
    ctx.kinds = args.peers.split(",")
    for tool in ("socat", "websockify", "ser2net"):
        if any(k != "tarvel" for k in ctx.kinds) and not shutil.which(tool) and \
                not os.path.exists(f"/usr/sbin/{tool}"):
            sys.exit(f"{tool} is missing: run bench/run_all.sh install")
    ctx.tmp = tempfile.mkdtemp(prefix="tarvel-bench-")
    ctx.device = Device(ctx.build)
    started = time.monotonic()
    try:
        steps = {"0": scenario_pty, "1": scenario_latency, "2": scenario_fanout,
                 "3": scenario_idle, "4": scenario_memory, "5": scenario_slow,
                 "6": scenario_stalled}
        for key in args.only.split(","):
            steps[key](ctx)
    finally:
        ctx.device.close()
        shutil.rmtree(ctx.tmp, ignore_errors=True)
    print(f"\n(run took {time.monotonic() - started:.0f} s)")


if __name__ == "__main__":
    main()
