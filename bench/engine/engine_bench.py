"""Throughput, CPU and memory of the engine next to the direct path and the SOCKS5-only
path, measured in one run in network namespaces (see tests/e2e/engine/harness.py).

    engine_bench.py <vexatun binary> [--seconds N] [--runs N] [--compare OTHER] [--mtu N]
                    [--quick | --no-throughput]

Paths: direct (client -> server over the veth, no proxy: the physical limit here),
socks5 (client -> local splice relay -> SOCKS5 server -> server: the ceiling for any
TUN engine), engine (client -> TUN -> engine -> SOCKS5 server -> server), once with the
TUN device's offloads (64 KiB super-packets, checksums left to the kernel) and once
without them ("no-offload": one segment per packet with full checksums, what Wintun
gives the engine on Windows), moved through the TUN device in io_uring batches, and
once more with one system call per packet ("no-offload syscalls").

Loss rows: downloads and uploads with 0.5 %, 1 % and 3 % of the packets dropped each
way on the tunnel's side (between the application and the engine), next to the
SOCKS5-only path with the same loss between the application's relay and the SOCKS5
server (the kernel's own TCP recovering); MB/s and the ratio to the SOCKS5-only path.

--compare OTHER measures a second vexatun binary (an earlier build) in the same rows,
alternating with the first, and prints its figures and the ratio beside them. --runs N
repeats every measurement and reports medians, as figures on a shared machine swing.
--loss-only runs the loss rows alone; --no-loss leaves them out.
"""
import argparse
import contextlib
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e", "engine"))
from harness import PYTHON, TARGET4, RandomLoss, Topology, cpu_seconds, rss_kib, sh  # noqa: E402

IPERF_PORT = 5201
RELAY_PORT = 6201


def iperf(t, host, port, streams, reverse, seconds):
    args = ["iperf3", "-c", host, "-p", str(port), "-t", str(seconds), "-P", str(streams), "-J"]
    if reverse:
        args.append("-R")
    r = sh(*args, ns=t.cns, check=False, timeout=seconds + 60)
    data = json.loads(r.stdout)
    if "error" in data:
        raise RuntimeError(data["error"])
    end = data["end"]
    return end["sum_received"]["bits_per_second"] / 1e9, end["sum_received"]["bytes"]


HOLDER = r"""
import socket, sys, resource
resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
n = int(sys.argv[1]); host = sys.argv[2]; port = int(sys.argv[3])
socks = []
for i in range(n):
    s = socket.create_connection((host, port), timeout=30); socks.append(s)
print("open", flush=True)
sys.stdin.readline()
for s in socks: s.close()
print("closed", flush=True)
"""

# Accepts and holds connections; closes each one when its peer does.
SINK = r"""
import resource, selectors, socket
resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("10.77.0.1", 7001)); s.listen(8192); s.setblocking(False)
sel = selectors.DefaultSelector(); sel.register(s, selectors.EVENT_READ)
print("ready", flush=True)
while True:
    for key, _ in sel.select():
        if key.fileobj is s:
            try:
                c, _ = s.accept()
            except BlockingIOError:
                continue
            c.setblocking(False); sel.register(c, selectors.EVENT_READ)
        else:
            try:
                data = key.fileobj.recv(65536)
            except BlockingIOError:
                continue
            except ConnectionError:
                data = b""
            if not data:
                sel.unregister(key.fileobj); key.fileobj.close()
"""

# Opens and closes `count` connections one after the other; prints connections per second.
# With a proxy address it speaks SOCKS5 itself (the ceiling without a tunnel).
CONNECTOR = r"""
import socket, sys, time
count = int(sys.argv[1]); dest = (sys.argv[2], int(sys.argv[3]))
proxy = (sys.argv[4], int(sys.argv[5])) if len(sys.argv) > 5 else None
req = b"\x05\x01\x00\x01" + socket.inet_aton(dest[0]) + dest[1].to_bytes(2, "big")
t = time.monotonic()
for i in range(count):
    if proxy:
        s = socket.create_connection(proxy, timeout=10)
        s.sendall(b"\x05\x01\x00"); assert s.recv(2) == b"\x05\x00"
        s.sendall(req); r = s.recv(10); assert r[1] == 0, r
    else:
        s = socket.create_connection(dest, timeout=10)
    s.close()
print(count / (time.monotonic() - t))
"""


def setup_rate(t, count, proxy=None):
    args = [PYTHON, "-c", CONNECTOR, str(count), TARGET4, "7001"] + ([proxy, "1080"] if proxy else [])
    r = sh(*args, ns=t.cns, timeout=600)
    return float(r.stdout.strip())


def await_idle(t, timeout=60):
    deadline = time.monotonic() + timeout
    while t.stats().get("tcp_active", 1) and time.monotonic() < deadline:
        time.sleep(0.2)  # the engine's counters give no notification


def idle_memory(t, pid, counts):
    out = {"idle": rss_kib(pid)}
    for n in counts:
        holder = t.spawn(t.cns, [PYTHON, "-c", HOLDER, str(n), TARGET4, "7001"], stdin=subprocess.PIPE)
        t._await_line(holder, "open")
        await_active(t, n)
        out[n] = rss_kib(pid)
        holder.stdin.write(b"\n")
        holder.stdin.flush()
        t._await_line(holder, "closed")
        holder.wait()
        t.procs.remove(holder)
        await_idle(t)
        out[f"after {n}"] = rss_kib(pid)
    return out


def await_active(t, n, timeout=60):
    """Every connection established through the proxy, not merely accepted."""
    deadline = time.monotonic() + timeout
    while t.stats().get("tcp_accepted", 0) < n and time.monotonic() < deadline:
        time.sleep(0.2)


def engine_variants(a):
    """(label, binary, extra arguments) of every engine measured per row, in run order."""
    binaries = [("", a.engine)] + ([("before ", a.compare)] if a.compare else [])
    return [(f"{tag}{mode}", binary, args)
            for mode, args in (("engine", []), ("no-offload", ["--no-offload"]),
                               ("no-offload syscalls", ["--no-offload", "--no-io-uring"]))
            for tag, binary in binaries]


def use_engine(t, binary, args):
    """Restarts the topology's engine as `binary` with `args`, unless it already runs so."""
    if t.engine is not None and (t.engine_bin, t.engine_args) == (binary, args):
        return
    if t.engine is not None:
        t.stop_engine()
    t.engine_bin, t.engine_args = binary, list(args)
    t.start_engine()


@contextlib.contextmanager
def iperf_topology(a, mtu, tag):
    """The namespaces with an iperf3 server behind the SOCKS5 server, and a relay in the
    client's namespace that reaches it through the SOCKS5 server alone."""
    with Topology(a.engine, socks=a.socks, mtu=mtu, tag=tag) as t:
        # Nobody reads the server's report: it goes nowhere, so that a full pipe never
        # blocks the server after a few dozen runs.
        t.spawn(t.sns, ["iperf3", "-s", "-p", str(IPERF_PORT)], stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL)
        relay = t.spawn(t.cns, [PYTHON, os.path.join(HERE, "socks_relay.py"), "127.0.0.1", str(RELAY_PORT),
                                t.sip, "1080", TARGET4, str(IPERF_PORT)], stderr=subprocess.DEVNULL)
        t._await_line(relay, "listening")
        time.sleep(0.5)  # iperf3 gives no readiness signal
        yield t


def throughput(a):
    variants = engine_variants(a)
    for mtu in (9000,) if a.quick else a.mtu or (9000, 1500):
        with iperf_topology(a, mtu, "b") as t:
            for streams in ((1,) if a.quick else (1, 8)):
                for reverse in (False, True):
                    direction = "download" if reverse else "upload"
                    got = {"direct": [], "socks5": []}
                    got.update({label: [] for label, _, _ in variants})
                    for _ in range(a.runs):
                        got["direct"].append(iperf(t, t.sip, IPERF_PORT, streams, reverse, a.seconds)[0])
                        got["socks5"].append(iperf(t, "127.0.0.1", RELAY_PORT, streams, reverse, a.seconds)[0])
                        for label, binary, args in variants:
                            use_engine(t, binary, args)
                            pid = t.engine.pid
                            u0, s0 = cpu_seconds(pid)
                            rate, nbytes = iperf(t, TARGET4, IPERF_PORT, streams, reverse, a.seconds)
                            u1, s1 = cpu_seconds(pid)
                            gib = nbytes / (1 << 30)
                            got[label].append((rate, (u1 - u0 + s1 - s0) / gib, (u1 - u0) / gib))
                    direct = statistics.median(got["direct"])
                    socks = statistics.median(got["socks5"])
                    print(f"mtu {mtu:5} x{streams} {direction:8}  direct {direct:6.2f}  socks5-only {socks:6.2f} Gbit/s",
                          flush=True)
                    medians = {label: tuple(statistics.median(run[i] for run in runs) for i in range(3))
                               for label, runs in got.items() if label not in ("direct", "socks5")}
                    for label, (rate, cpu, user) in medians.items():
                        # The user share is the engine's own code; the rest is the kernel's
                        # work charged to it (system calls, and a TUN write's receive path).
                        line = (f"    {label:26} {rate:6.2f} Gbit/s  /socks5 {rate / socks:6.1%}  "
                                f"/direct {rate / direct:6.1%}  cpu {cpu:5.2f} s/GiB (user {user:4.2f})")
                        if label.startswith("before "):
                            now_rate, now_cpu, _ = medians[label.removeprefix("before ")]
                            line += f"  now/before: rate {now_rate / rate:5.2f}  cpu {now_cpu / cpu:5.2f}"
                        print(line, flush=True)


LOSS_PERCENTS = (0.5, 1, 3)


def spread(values):
    """Median and the range around it, as text."""
    return f"{statistics.median(values):7.1f} ({min(values):.1f}-{max(values):.1f})"


def loss(a):
    """The loss rows (see the module's text): the engine with and without the device's
    offloads (without: one segment per packet, as over Wintun)."""
    binaries = [("", a.engine)] + ([("before ", a.compare)] if a.compare else [])
    variants = [(f"{tag}{mode}", binary, args) for mode, args in (("engine", []), ("no-offload", ["--no-offload"]))
                for tag, binary in binaries]
    for mtu in a.mtu or (1500,):
        with iperf_topology(a, mtu, "p") as t:
            for percent in LOSS_PERCENTS:
                for reverse in (True, False):
                    direction = "download" if reverse else "upload"
                    got = {"socks5": []}
                    got.update({label: [] for label, _, _ in variants})
                    stats = {label: [] for label, _, _ in variants}
                    for _ in range(a.runs):
                        with RandomLoss(t.cns, "vxc0", percent):
                            rate, _ = iperf(t, "127.0.0.1", RELAY_PORT, 1, reverse, a.seconds)
                        got["socks5"].append(rate * 1e3 / 8)
                        for label, binary, args in variants:
                            use_engine(t, binary, args)
                            before = t.stats()
                            with RandomLoss(t.cns, t.tun, percent):
                                rate, _ = iperf(t, TARGET4, IPERF_PORT, 1, reverse, a.seconds)
                            got[label].append(rate * 1e3 / 8)
                            # The counters of a connection are added when it ends: the
                            # iperf3 streams of this run have.
                            after = await_counters(t, before)
                            stats[label].append({k: after.get(k, 0) - before.get(k, 0) for k in after})
                    socks = statistics.median(got["socks5"])
                    print(f"loss {percent:3}% mtu {mtu:5} {direction:8}  socks5-only {spread(got['socks5'])} MB/s",
                          flush=True)
                    for label, _, _ in variants:
                        rate = statistics.median(got[label])
                        k = {key: statistics.median(s.get(key, 0) for s in stats[label])
                             for key in ("tcp_retransmits", "tcp_timeouts", "tcp_loss_probes", "tcp_undone")}
                        line = (f"    {label:18} {spread(got[label])} MB/s  /socks5 {rate / socks:6.1%}  "
                                f"(per run: {k['tcp_retransmits']:.0f} resent, {k['tcp_timeouts']:.0f} time-outs, "
                                f"{k['tcp_loss_probes']:.0f} probes, {k['tcp_undone']:.0f} undone)")
                        if label.startswith("before "):
                            line += f"  now/before {statistics.median(got[label.removeprefix('before ')]) / rate:5.2f}"
                        print(line, flush=True)


def await_counters(t, before, timeout=10):
    """The engine's counters once the connections of the last run have ended."""
    deadline = time.monotonic() + timeout
    while True:
        s = t.stats()
        if s.get("tcp_active", 0) == 0 or time.monotonic() > deadline:
            return s
        time.sleep(0.1)  # the engine's counters give no notification


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("engine")
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--runs", type=int, default=1, help="repeats per measurement; medians are printed")
    ap.add_argument("--compare", help="a second vexatun binary measured beside the first")
    ap.add_argument("--quick", action="store_true", help="MTU 9000 single-stream only, no memory runs")
    ap.add_argument("--mtu", type=int, action="append", help="only this MTU (repeatable)")
    ap.add_argument("--socks", default="dante")
    ap.add_argument("--no-throughput", action="store_true", help="only set-up rate and memory")
    ap.add_argument("--loss-only", action="store_true", help="only the loss rows")
    ap.add_argument("--no-loss", action="store_true", help="leave the loss rows out")
    a = ap.parse_args()
    if a.loss_only:
        loss(a)
        return
    if not a.no_throughput:
        throughput(a)
    if not a.no_loss and not a.quick:
        loss(a)
    if a.quick:
        return
    # Set-up rate: sequential connections through the engine and dante, next to the same
    # client speaking SOCKS5 to dante itself (no tunnel: the ceiling).
    with Topology(a.engine, socks="dante", mtu=1500, tag="r") as t:
        sink = t.spawn(t.sns, [PYTHON, "-c", SINK])
        t._await_line(sink, "ready")
        engine_rate = setup_rate(t, 2000)
        socks_rate = setup_rate(t, 2000, proxy=t.sip)
        print(f"connection set-up rate: engine {engine_rate:.0f}/s  socks5-only {socks_rate:.0f}/s  "
              f"engine/socks5 {engine_rate / socks_rate:5.1%}", flush=True)
    # Memory: the engine's resident set idle, holding idle connections, and after they closed.
    server = [PYTHON, os.path.join(HERE, "socks_server.py"), "{ip}", "1080"]
    with Topology(a.engine, socks=server, mtu=1500, tag="m") as t:
        sink = t.spawn(t.sns, [PYTHON, "-c", SINK])
        t._await_line(sink, "ready")
        counts = (1000, 10000)
        mem = idle_memory(t, t.engine.pid, counts)
        print(f"engine RSS idle {mem['idle']} KiB", flush=True)
        for n in counts:
            per = (mem[n] - mem["idle"]) * 1024 / n
            print(f"  {n:5} idle connections: {mem[n]} KiB ({per:.0f} bytes each); after closing: "
                  f"{mem[f'after {n}']} KiB", flush=True)


if __name__ == "__main__":
    main()
