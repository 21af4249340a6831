"""Lookups per second and latency of the engine's DNS answers next to a direct lookup,
measured side by side in one run in network namespaces (tests/e2e/engine/harness.py).

    dns_bench.py <vexatun binary> [--lookups N] [--runs N] [--compare OTHER]

Paths, each asked N questions one after another (one UDP socket, as a stub resolver
does) and then N more with 32 in flight:
  direct    client -> a resolver on the "physical" veth (what the machine does without
            the tunnel)
  new       client -> tunnel DNS address; the engine answers from its name mapping, a
            name it has not seen yet each time (a page resolving random subdomains)
  repeated  the same, cycling through 256 names the mapping already holds (what
            browsing mostly asks)
  full      new names with the mapping's IPv4 table full (4 096 addresses, no grace
            period): every answer takes an address from the name used longest ago
  local     client -> tunnel DNS address -> the engine -> the same resolver over the
            veth (names of the local network)
With --runs every path is measured that many times (engines alternating with
--compare, a second vexatun such as a build of an earlier commit, measured in the
same rows); the table shows medians with the lowest and highest run.
Prints lookups per second, median and 99th-percentile latency, the ratio to the
direct path (and with --compare, of this engine to the other), and the engine's CPU
time per lookup: the client is a Python script, slower than the engine, and sets the
pace of every path, so the engine's own cost is the figure that tells its paths apart.
"""
import argparse
import json
import os
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
E2E = os.path.join(HERE, "..", "..", "tests", "e2e", "engine")
sys.path.insert(0, E2E)
from harness import PYTHON, Topology, cpu_seconds, sh  # noqa: E402

RESOLVER = "10.88.0.53"
TUNNEL_DNS = "172.31.0.2"
REPEATED = 256
FULL_CAPACITY = 4096

# Runs in the client namespace: asks `n` questions, `inflight` at a time, for distinct
# names (a prefix plus a number), for `cycle` names over and over, or for one name (a
# prefix without a dot); prints one JSON line.
CLIENT = r"""
import json, random, selectors, socket, struct, sys, time
server, prefix, n, inflight, cycle = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
def query(qid, name):
    q = b"".join(bytes([len(l)]) + l.encode() for l in name.split(".")) + b"\0"
    return struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0) + q + struct.pack(">HH", 1, 1)
def name_of(i):
    if "." not in prefix:
        return prefix
    return f"n{i % cycle if cycle else i}.{prefix}"
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.connect((server, 53))
s.settimeout(5)
if cycle:  # the names are in the mapping before the clock starts
    for i in range(cycle):
        s.send(query(i, name_of(i)))
        s.recv(4096)
lat, sent, pending, lost, failed = [], 0, {}, 0, 0
start = time.perf_counter()
while len(lat) + lost < n:
    while sent < n and len(pending) < inflight:
        qid = sent & 0xFFFF
        pending[qid] = time.perf_counter()
        s.send(query(qid, name_of(sent)))
        sent += 1
    try:
        r = s.recv(4096)
    except socket.timeout:
        lost += len(pending); pending.clear(); continue
    qid = struct.unpack(">H", r[:2])[0]
    t0 = pending.pop(qid, None)
    if t0 is not None:
        lat.append(time.perf_counter() - t0)
        failed += (r[3] & 0xF) != 0
elapsed = time.perf_counter() - start
lat.sort()
print(json.dumps({"rate": len(lat) / elapsed, "p50": lat[len(lat) // 2] * 1e6,
                  "p99": lat[int(len(lat) * 0.99)] * 1e6, "lost": lost, "failed": failed}))
"""

PATHS = [("direct", RESOLVER, "bench.example", 0), ("new", TUNNEL_DNS, "bench.example", 0),
         ("repeated", TUNNEL_DNS, "bench.example", REPEATED), ("full", TUNNEL_DNS, "bench.example", 0),
         ("local", TUNNEL_DNS, "printer", 0)]


def ask(t, server, prefix, n, inflight, cycle):
    r = sh(PYTHON, "-c", CLIENT, server, prefix, str(n), str(inflight), str(cycle), ns=t.cns, timeout=600)
    return json.loads(r.stdout.strip().splitlines()[-1])


def measure(engine, lookups, run, results):
    """One run of every path with `engine`, into results[(engine, path, inflight)]."""
    args = ["--dns", "--dns-address", TUNNEL_DNS, "--dns-local", RESOLVER, "--dns-local-interface", "vxc0"]
    with Topology(engine, socks="microsocks", engine_args=args, tag="q") as t:
        sh("ip", "addr", "add", f"{RESOLVER}/32", "dev", "lo", ns=t.sns)
        sh("ip", "route", "add", "10.88.0.0/24", "via", t.sip, "dev", "vxc0", ns=t.cns)
        resolver = t.spawn(t.sns, [PYTHON, os.path.join(E2E, "fake_resolver.py"), RESOLVER, os.devnull, "192.168.77.7"])
        t._await_line(resolver, "serving")
        # An earlier build may lack the grace period: its full table always gives the
        # oldest name's address away.
        full = ["--dns-capacity", str(FULL_CAPACITY)]
        if "--dns-grace" in sh(engine, "--help", check=False).stdout:
            full += ["--dns-grace", "0"]
        for inflight in (1, 32):
            for name, server, prefix, cycle in PATHS:
                if name == "full":
                    # A table of its own, filled before the clock starts.
                    t.stop_engine()
                    t.engine_args = args + full
                    t.start_engine()
                    ask(t, server, f"fill{run}x{inflight}.{prefix}", FULL_CAPACITY, 32, 0)
                # A fresh prefix per round: new names are new every time.
                label = f"r{run}x{inflight}.{prefix}" if "." in prefix else prefix
                before = sum(cpu_seconds(t.engine.pid))
                r = ask(t, server, label, lookups, inflight, cycle)
                # The engine's CPU time per lookup: the client, a Python script, sets the
                # pace, so the engine's own cost is what tells new names from repeated.
                r["cpu"] = (sum(cpu_seconds(t.engine.pid)) - before) / lookups * 1e6
                results.setdefault((engine, name, inflight), []).append(r)
                if name == "full":
                    t.stop_engine()
                    t.engine_args = args
                    t.start_engine()


def spread(values, fmt="{:.0f}"):
    return f"{fmt.format(statistics.median(values))} ({fmt.format(min(values))}-{fmt.format(max(values))})"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("engine")
    p.add_argument("--lookups", type=int, default=20000)
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--compare", help="a second vexatun, measured in the same rows")
    a = p.parse_args()
    engines = [a.engine] + ([a.compare] if a.compare else [])
    with open("/proc/loadavg") as f:
        print(f"load before: {f.read().split()[:3]} on {os.cpu_count()} CPUs")
    print(f"{a.lookups} A lookups per path and run, {a.runs} runs; the resolver is a Python stand-in on the veth")
    results = {}
    for run in range(a.runs):
        for engine in engines:
            measure(engine, a.lookups, run, results)
    with open("/proc/loadavg") as f:
        print(f"load after: {f.read().split()[:3]}")
    for engine in engines:
        print(f"\n{engine}: lookups/s median (lowest-highest), p50/p99 us medians")
        print(f"{'path':9} {'inflight':>8} {'lookups/s':>22} {'p50 us':>7} {'p99 us':>7} {'lost':>5} {'failed':>6} "
              f"{'x direct':>9} {'engine cpu us/lookup':>21}" + ("   this/other" if engine == a.engine and a.compare else ""))
        for inflight in (1, 32):
            base = statistics.median(r["rate"] for r in results[(engine, "direct", inflight)])
            for name, *_ in PATHS:
                rs = results[(engine, name, inflight)]
                rate = [r["rate"] for r in rs]
                line = (f"{name:9} {inflight:>8} {spread(rate):>22} {statistics.median(r['p50'] for r in rs):>7.0f} "
                        f"{statistics.median(r['p99'] for r in rs):>7.0f} {sum(r['lost'] for r in rs):>5} "
                        f"{sum(r['failed'] for r in rs):>6} {statistics.median(rate) / base:>9.2f} "
                        f"{spread([r['cpu'] for r in rs], '{:.1f}'):>21}")
                if engine == a.engine and a.compare:
                    other = statistics.median(r["rate"] for r in results[(a.compare, name, inflight)])
                    line += f"   {statistics.median(rate) / other:>10.2f}"
                print(line, flush=True)


if __name__ == "__main__":
    if os.geteuid() != 0:
        print("needs root (network namespaces)")
        sys.exit(77)
    main()
