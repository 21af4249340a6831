"""Lookups per second and latency of the engine's DNS answers next to a direct lookup,
measured side by side in one run in network namespaces (tests/e2e/engine/harness.py).

    dns_bench.py <vexatun binary> [--lookups N]

Paths, each asked N questions one after another (one UDP socket, as a stub resolver
does) and then N more with 32 in flight:
  direct   client -> a resolver on the "physical" veth (what the machine does without
           the tunnel)
  mapped   client -> tunnel DNS address; the engine answers from its name mapping
  local    client -> tunnel DNS address -> the engine -> the same resolver over the
           veth (names of the local network)
Prints lookups per second, median and 99th-percentile latency, and for the engine's
paths the ratio to the direct path and the latency added.
"""
import argparse
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
E2E = os.path.join(HERE, "..", "..", "tests", "e2e", "engine")
sys.path.insert(0, E2E)
from harness import PYTHON, Topology, sh  # noqa: E402

RESOLVER = "10.88.0.53"
TUNNEL_DNS = "172.31.0.2"

# Runs in the client namespace: asks `n` questions for distinct names (a prefix plus a
# number, or one name for the local path), `inflight` at a time; prints one JSON line.
CLIENT = r"""
import json, random, selectors, socket, struct, sys, time
server, prefix, n, inflight = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
def query(qid, name):
    q = b"".join(bytes([len(l)]) + l.encode() for l in name.split(".")) + b"\0"
    return struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0) + q + struct.pack(">HH", 1, 1)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.connect((server, 53))
s.settimeout(5)
lat, sent, pending, lost = [], 0, {}, 0
start = time.perf_counter()
while len(lat) + lost < n:
    while sent < n and len(pending) < inflight:
        qid = sent & 0xFFFF
        name = prefix if "." not in prefix else f"n{sent}.{prefix}"
        pending[qid] = time.perf_counter()
        s.send(query(qid, name))
        sent += 1
    try:
        r = s.recv(4096)
    except socket.timeout:
        lost += len(pending); pending.clear(); continue
    qid = struct.unpack(">H", r[:2])[0]
    t0 = pending.pop(qid, None)
    if t0 is not None:
        lat.append(time.perf_counter() - t0)
elapsed = time.perf_counter() - start
lat.sort()
print(json.dumps({"rate": len(lat) / elapsed, "p50": lat[len(lat) // 2] * 1e6,
                  "p99": lat[int(len(lat) * 0.99)] * 1e6, "lost": lost}))
"""


def ask(t, server, prefix, n, inflight):
    r = sh(PYTHON, "-c", CLIENT, server, prefix, str(n), str(inflight), ns=t.cns, timeout=600)
    return json.loads(r.stdout.strip().splitlines()[-1])


def main():
    p = argparse.ArgumentParser()
    p.add_argument("engine")
    p.add_argument("--lookups", type=int, default=20000)
    a = p.parse_args()
    args = ["--dns", "--dns-address", TUNNEL_DNS, "--dns-local", RESOLVER, "--dns-local-interface", "vxc0"]
    with Topology(a.engine, socks="microsocks", engine_args=args, tag="q") as t:
        sh("ip", "addr", "add", f"{RESOLVER}/32", "dev", "lo", ns=t.sns)
        sh("ip", "route", "add", "10.88.0.0/24", "via", t.sip, "dev", "vxc0", ns=t.cns)
        resolver = t.spawn(t.sns, [PYTHON, os.path.join(E2E, "fake_resolver.py"), RESOLVER, os.devnull, "192.168.77.7"])
        t._await_line(resolver, "serving")
        paths = [("direct", RESOLVER, "bench.example"), ("mapped", TUNNEL_DNS, "bench.example"),
                 ("local", TUNNEL_DNS, "printer")]
        print(f"{a.lookups} lookups per path; A questions; the resolver is a Python stand-in on the veth")
        print(f"{'path':8} {'inflight':>8} {'lookups/s':>10} {'p50 us':>8} {'p99 us':>8} {'lost':>5} "
              f"{'x direct':>9} {'added p50 us':>13}")
        for inflight in (1, 32):
            base = None
            for name, server, prefix in paths:
                # A fresh prefix per round: the mapped path assigns new names every time.
                r = ask(t, server, f"r{inflight}.{prefix}" if "." in prefix else prefix, a.lookups, inflight)
                base = base or r
                ratio = r["rate"] / base["rate"]
                added = r["p50"] - base["p50"]
                print(f"{name:8} {inflight:>8} {r['rate']:>10.0f} {r['p50']:>8.0f} {r['p99']:>8.0f} {r['lost']:>5} "
                      f"{ratio:>9.2f} {added:>13.0f}", flush=True)
        print("stats", t.stats())


if __name__ == "__main__":
    if os.geteuid() != 0:
        print("needs root (network namespaces)")
        sys.exit(77)
    main()
