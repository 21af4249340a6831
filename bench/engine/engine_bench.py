"""Throughput, CPU and memory of the engine next to the direct path and the SOCKS5-only
path, measured in one run in network namespaces (see tests/e2e/engine/harness.py).

    engine_bench.py <vexatun binary> [--seconds N] [--quick]

Paths: direct (client -> server over the veth, no proxy: the physical limit here),
socks5 (client -> local splice relay -> SOCKS5 server -> server: the ceiling for any
TUN engine), engine (client -> TUN -> engine -> SOCKS5 server -> server).
"""
import argparse
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e", "engine"))
from harness import PYTHON, TARGET4, Topology, sh  # noqa: E402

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


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


HOLDER = r"""
import socket, sys, resource
resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
n = int(sys.argv[1]); host = sys.argv[2]; port = int(sys.argv[3])
socks = []
for i in range(n):
    s = socket.create_connection((host, port)); socks.append(s)
print("open", flush=True)
sys.stdin.readline()
for s in socks: s.close()
print("closed", flush=True)
"""

SINK = r"""
import socket, resource
resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("10.77.0.1", 7001)); s.listen(8192)
keep = []
print("ready", flush=True)
while True:
    c, _ = s.accept(); keep.append(c)
"""


def setup_rate(t, count):
    code = ("import socket,time\nt=time.monotonic()\n"
            f"for i in range({count}):\n  s=socket.create_connection(('{TARGET4}',7001)); s.close()\n"
            "print(time.monotonic()-t)\n")
    r = sh(PYTHON, "-c", code, ns=t.cns, timeout=300)
    return count / float(r.stdout.strip())


def idle_memory(t, pid, counts):
    out = {"idle": rss_kib(pid)}
    for n in counts:
        holder = t.spawn(t.cns, [PYTHON, "-c", HOLDER, str(n), TARGET4, "7001"], stdin=subprocess.PIPE)
        t._await_line(holder, "open")
        time.sleep(1)  # let the last handshakes settle before sampling
        out[n] = rss_kib(pid)
        holder.stdin.write(b"\n")
        holder.stdin.flush()
        t._await_line(holder, "closed")
        holder.wait()
        t.procs.remove(holder)
        deadline = time.monotonic() + 30
        while t.stats().get("tcp_active", 1) and time.monotonic() < deadline:
            time.sleep(0.2)
        out[f"after {n}"] = rss_kib(pid)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("engine")
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--quick", action="store_true", help="MTU 9000 single-stream only, no memory runs")
    ap.add_argument("--socks", default="dante")
    a = ap.parse_args()
    rows = []
    for mtu in ((9000,) if a.quick else (9000, 1500)):
        with Topology(a.engine, socks=a.socks, mtu=mtu, tag="b") as t:
            t.spawn(t.sns, ["iperf3", "-s", "-p", str(IPERF_PORT)])
            relay = t.spawn(t.cns, [PYTHON, os.path.join(HERE, "socks_relay.py"), "127.0.0.1", str(RELAY_PORT),
                                    t.sip, "1080", TARGET4, str(IPERF_PORT)])
            t._await_line(relay, "listening")
            time.sleep(0.5)  # iperf3 gives no readiness signal
            pid = t.engine.pid
            for streams in ((1,) if a.quick else (1, 8)):
                for reverse in (False, True):
                    direction = "download" if reverse else "upload"
                    direct, _ = iperf(t, t.sip, IPERF_PORT, streams, reverse, a.seconds)
                    socks, _ = iperf(t, "127.0.0.1", RELAY_PORT, streams, reverse, a.seconds)
                    c0 = cpu_seconds(pid)
                    eng, nbytes = iperf(t, TARGET4, IPERF_PORT, streams, reverse, a.seconds)
                    cpu = cpu_seconds(pid) - c0
                    rows.append((mtu, streams, direction, direct, socks, eng, cpu / (nbytes / (1 << 30))))
                    print(f"mtu {mtu:5} x{streams} {direction:8}  direct {direct:6.2f}  socks5-only {socks:6.2f}  "
                          f"engine {eng:6.2f} Gbit/s  engine/socks5 {eng / socks:5.1%}  engine/direct {eng / direct:5.1%}  "
                          f"cpu {cpu / (nbytes / (1 << 30)):.2f} s/GiB", flush=True)
    if a.quick:
        return
    with Topology(a.engine, socks="microsocks", mtu=1500, tag="m") as t:
        sink = t.spawn(t.sns, [PYTHON, "-c", SINK])
        t._await_line(sink, "ready")
        print(f"connection set-up rate: {setup_rate(t, 2000):.0f} /s (through the SOCKS5 server)", flush=True)
        mem = idle_memory(t, t.engine.pid, (1000, 9000))
        print(f"engine RSS idle {mem['idle']} KiB", flush=True)
        for n in (1000, 9000):
            per = (mem[n] - mem["idle"]) * 1024 / n
            print(f"  {n:5} idle connections: {mem[n]} KiB ({per:.0f} bytes each); after closing: {mem[f'after {n}']} KiB",
                  flush=True)


if __name__ == "__main__":
    main()
