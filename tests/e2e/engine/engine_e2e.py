"""End-to-end checks of the engine with the kernel's TCP/IP stack as its peer.

    engine_e2e.py <vexatun binary> <scenario>

Each scenario builds its own namespaces (harness.Topology) and removes them again.
Exit status 0 on success, 1 on failure; 77 (skipped) where namespaces are unavailable.
"""
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import HERE, PORT, PYTHON, TARGET4, TARGET6, RandomLoss, Topology, rss_kib, run_scenario, sh  # noqa: E402

FULL = os.environ.get("VEXATUN_E2E_FULL") == "1"  # adds the 1 GiB transfers at MTU 1500


def check(cond, what):
    if not cond:
        raise AssertionError(what)
    print("ok:", what, flush=True)


def await_stats(t, done, timeout=30):
    """Polls the engine's counters until `done(stats)` holds or the time is up (packets
    are read and connections wind down asynchronously: TIME_WAIT, proxy close)."""
    deadline = time.monotonic() + timeout
    while True:
        s = t.stats()
        if done(s) or time.monotonic() > deadline:
            return s
        time.sleep(0.2)


def await_stat(t, key, want, timeout=30):
    return await_stats(t, lambda s: s.get(key) == want, timeout)


def transfers(engine):
    sizes = [1, 1000, 65535, 65536, 1 << 20, 20 << 20]
    # Without the offloads the device carries one segment per packet, as Wintun does,
    # in io_uring batches or, with --no-io-uring, one system call per packet.
    no_offload = ["--no-offload"]
    plain = ["--no-offload", "--no-io-uring"]
    for mtu, args in ((1500, []), (9000, []), (1500, no_offload), (9000, no_offload), (1500, plain)):
        with Topology(engine, mtu=mtu, engine_args=args, tag="x") as t:
            path = f"mtu {mtu}" + {0: "", 1: " without offloads", 2: " without offloads or io_uring"}[len(args)]
            # 1 GiB each way takes 5-7 s here (sanitizer build): always at MTU 9000.
            for n in sizes + ([1 << 30] if (mtu == 9000 and not args) or FULL else []):
                for op in ("down", "up"):
                    r = t.client(op, TARGET4, PORT, n, n % 97)
                    check(r["ok"], f"{path}: {op} {n} bytes over IPv4 byte-exact ({r})")
            for op in ("down", "up"):
                r = t.client(op, TARGET6, PORT, 5 << 20, 3)
                check(r["ok"], f"{path}: {op} 5 MiB over IPv6 byte-exact ({r})")
            s = await_stat(t, "tcp_active", 0)
            check(s["tcp_active"] == 0, f"every connection released after the transfers ({s})")
            # A restart at once finds the device's name free: nothing of the old engine
            # (an io_uring request still reading it) keeps the device alive.
            t.stop_engine()
            t.start_engine()
            r = t.client("down", TARGET4, PORT, 1 << 20, 4)
            check(r["ok"], f"{path}: a download right after a restart ({r})")


def auth(engine):
    with Topology(engine, socks="microsocks", auth=("vexa", "s3cret"), tag="a") as t:
        r = t.client("down", TARGET4, PORT, 2 << 20, 5)
        check(r["ok"], "download through microsocks with user/password authentication")
        r = t.client("up", TARGET4, PORT, 2 << 20, 6)
        check(r["ok"], "upload through microsocks with user/password authentication")
    with Topology(engine, socks="microsocks", auth=("vexa", "s3cret"), tag="b") as t:
        t.auth = ("vexa", "wrong")
        t.stop_engine()
        t.start_engine()
        try:
            r = t.client("down", TARGET4, PORT, 10, 1, timeout=30)
            refused = not r["ok"]
        except AssertionError as e:
            refused = "refused" in str(e).lower() or "reset" in str(e).lower()
        check(refused, "wrong credentials: the connection is refused")
        s = t.stats()
        check(s["tcp_refused"] >= 1, f"refusal counted ({s})")


def concurrent(engine):
    # dante's process pool admits new clients too slowly for a thousand at once.
    # Without offloads the replies of a thousand connections leave in bursts larger than
    # the device's send slots.
    for args in ([], ["--no-offload"]):
        with Topology(engine, socks="microsocks", engine_args=args, tag="c") as t:
            how = " without offloads" if args else ""
            r = t.client("many", TARGET4, PORT, 1000, 20000, timeout=600)
            check(r["ok"], f"1000 concurrent connections byte-exact{how} ({r})")
            s = await_stat(t, "tcp_active", 0, timeout=60)
            check(s["tcp_active"] == 0, f"all 1000 released{how} ({s})")


def closing(engine):
    with Topology(engine, tag="h") as t:
        for n in (0, 1, 300000):
            r = t.client("echo", TARGET4, PORT, n, 11)
            check(r["ok"], f"half-close: {n} bytes echoed after the client's FIN ({r})")
        r = t.client("server_rst", TARGET4, PORT)
        check(r["ok"], "a reset by the far side ends the client's connection")
        for _ in range(20):
            t.client("client_rst", TARGET4, PORT)
        s = await_stat(t, "tcp_active", 0)
        check(s["tcp_active"] == 0, f"client resets release every connection ({s})")
        # A port nobody listens on: the proxy refuses, the client sees a reset.
        r = t.client("down", TARGET4, 5999, 10, 1) if False else None
        try:
            t.client("down", TARGET4, 5999, 10, 1, timeout=30)
            refused = False
        except AssertionError as e:
            refused = "ConnectionRefused" in str(e) or "reset" in str(e).lower()
        check(refused, "connecting to a closed port is refused")


def lossy(engine):
    args = ["--impair-loss", "0.05", "--impair-reorder", "0.05", "--impair-seed", "7"]
    with Topology(engine, engine_args=args, tag="l") as t:
        r = t.client("batch", 200, 16)
        check(r["ok"], f"200 transfers byte-exact with 5% loss and reordering both ways ({r})")
        r = t.client("down", TARGET4, PORT, 2 << 20, 1)
        check(r["ok"], "a 2 MiB download survives the impairment")
        s = t.stats()
        check(s["tcp_retransmits"] > 0, f"the stack retransmitted ({s})")
    # Loss in the client's kernel (nftables drops 3 % of the tunnel's packets each way):
    # the client's TCP recovers an upload from the engine's SACK blocks, the engine a
    # download from the client's. Without offloads every segment is a packet, as over
    # Wintun, so thousands are lost and every rule of the recovery has its turn.
    for args in ([], ["--no-offload"]):
        with Topology(engine, engine_args=args, tag="k") as t, RandomLoss(t.cns, t.tun, 3) as loss:
            path = "without offloads" if args else "with offloads"
            for op in ("down", "up"):
                r = t.client(op, TARGET4, PORT, 8 << 20, 5)
                check(r["ok"], f"{path}: {op} of 8 MiB byte-exact with 3 % loss each way ({r})")
            check(loss.dropped() > 0, "packets were dropped")
            s = await_stat(t, "tcp_active", 0)
            if args:
                check(s["tcp_recoveries"] > 0 and s["tcp_retransmits"] > 0,
                      f"the engine recovered the download's losses ({s})")


def udp(engine):
    with Topology(engine, tag="u") as t:
        r = t.client("udp", TARGET4, PORT, 50)
        check(r["ok"], f"50 UDP round trips over IPv4 ({r})")
        r = t.client("udp", TARGET6, PORT, 20)
        check(r["ok"], f"20 UDP round trips over IPv6 ({r})")
        s = t.stats()
        check(s["udp_out"] >= 70 and s["udp_in"] >= 70, f"datagrams counted ({s})")
    with Topology(engine, engine_args=["--udp-timeout", "1"], tag="v") as t:
        r = t.client("udp", TARGET4, PORT, 3)
        check(r["ok"], "UDP works with a short idle time-out")
        s = await_stat(t, "udp_associations", 0, timeout=15)
        check(s["udp_associations"] == 0, f"an idle association is closed ({s})")


def malformed(engine):
    """Garbage written into the device is dropped and counted, and the engine keeps working."""
    with Topology(engine, tag="m") as t:
        from harness import sh
        # Hand-made IPv4 packets sent through the tun: a GRE packet (unsupported), a UDP
        # datagram with a wrong checksum, and one whose UDP length exceeds the packet.
        script = ("import socket\n"
                  "s=socket.socket(socket.AF_INET,socket.SOCK_RAW,socket.IPPROTO_RAW)\n"
                  "ip=lambda p,n:bytes([0x45,0,0,20+n,0,0,0,0,64,p,0,0])+socket.inet_aton('172.31.0.1')+socket.inet_aton('10.77.0.1')\n"
                  "s.sendto(ip(47,8)+bytes(8),('10.77.0.1',0))\n"
                  "s.sendto(ip(17,12)+bytes([0,9,0,9,0,12,0x12,0x34])+b'abcd',('10.77.0.1',0))\n"
                  "s.sendto(ip(17,12)+bytes([0,9,0,9,0,40,0,0])+b'abcd',('10.77.0.1',0))\n")
        before = t.stats()
        sh("python3", "-c", script, ns=t.cns)
        r = t.client("down", TARGET4, PORT, 100000, 2)
        check(r["ok"], "traffic still flows after malformed packets")
        s = t.stats()
        for key in ("drop_unsupported", "drop_bad-checksum", "drop_truncated"):
            check(s.get(key, 0) > before.get(key, 0), f"{key} counted ({s})")


def background(t, *op):
    """Starts a peer.py client operation in the client namespace without waiting for it."""
    return t.spawn(t.cns, [PYTHON, os.path.join(HERE, "peer.py")] + [str(a) for a in op], stdin=subprocess.PIPE)


def result(t, proc, timeout=300):
    out, err = proc.communicate(timeout=timeout)
    t.procs.remove(proc)
    lines = out.decode().strip().splitlines()
    if proc.returncode != 0 or not lines:
        raise AssertionError("client failed: " + err.decode(errors="replace")[-2000:])
    return json.loads(lines[-1])


def speaking(engine):
    """Servers that speak first, through real SOCKS5 servers; beside them a connection
    that idles under the client's keep-alive and a download whose reader pauses."""
    for socks in ("dante", "microsocks"):
        with Topology(engine, socks=socks, tag="s" + socks[0]) as t:
            keep = background(t, "keepalive", TARGET4, PORT, 60) if socks == "dante" else None
            paused = background(t, "down", TARGET4, PORT, 16 << 20, 7, 25) if socks == "dante" else None
            r = t.client("banner", TARGET4, PORT + 1, 300)
            check(r["ok"], f"{socks}: 300 connections in a row get the banner byte-exact ({r})")
            if keep:
                r = result(t, keep)
                check(r["ok"], f"a connection with a 1 s keep-alive idles 60 s and still carries data ({r})")
            if paused:
                r = result(t, paused)
                check(r["ok"], f"a 16 MiB download whose reader pauses 25 s after 1 MiB resumes byte-exact ({r})")


def udpflows(engine):
    """Resolvers and QUIC open many short UDP flows: the table stays usable."""
    with Topology(engine, engine_args=["--max-udp-flows", "16"], tag="d") as t:
        r = t.client("lookups", TARGET4, 20)
        check(r["ok"], f"20 lookups from 20 source ports answered ({r})")
        s = await_stat(t, "udp_associations", 0, timeout=15)
        check(s["udp_associations"] == 0, f"finished lookups leave the table within seconds, not a minute ({s})")
        r = t.client("spray", TARGET4, PORT, 100)
        # The sender is done before the engine has read every datagram, and a flow that
        # gave way is counted until its sockets have closed.
        s = await_stats(t, lambda s: s["udp_evicted"] >= 84 and s["udp_associations"] <= 16, timeout=10)
        check(s["udp_associations"] <= 16 and s["udp_evicted"] >= 84, f"100 new flows in a table of 16: the oldest go ({s})")
        r = t.client("lookups", TARGET4, 5)
        check(r["ok"], f"lookups still work with the table full of other flows ({r})")
    with Topology(engine, socks="microsocks", tag="e") as t:
        # This proxy carries no UDP: the refusal is remembered, not asked for per datagram.
        t.client("spray", TARGET4, 53, 1)
        s = await_stat(t, "udp_refused", 1, timeout=10)
        check(s["udp_refused"] == 1, f"the proxy refused UDP ASSOCIATE ({s})")
        t.client("spray", TARGET4, 53, 50)
        s = await_stats(t, lambda s: s.get("drop_udp-refused", 0) >= 50, timeout=10)
        check(s["udp_refused"] == 1 and s.get("drop_udp-refused", 0) == 50,
              f"50 new flows right after: dropped without a handshake each ({s})")
        r = t.client("down", TARGET4, PORT, 100000, 4)
        check(r["ok"], "TCP through the same proxy is unaffected")


def filtered(engine):
    """What the local network sends through the tunnel (discovery, name-resolution
    chatter) is dropped and counted, and never reaches the proxy."""
    with Topology(engine, tag="f") as t:
        for route in (["224.0.0.0/4"], ["169.254.0.0/16"]):
            sh("ip", "route", "add", *route, "dev", t.tun, ns=t.cns)
        script = (
            "import socket, struct\n"
            "u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
            "u.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)\n"
            "u.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton('172.31.0.1'))\n"
            "for dst in (('224.0.0.251', 5353), ('239.255.255.250', 1900), ('172.31.0.255', 137), ('169.254.1.1', 80)):\n"
            "    u.sendto(b'chatter', dst)\n"
            "b = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
            f"b.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, b'{t.tun}')\n"
            "b.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)\n"
            "b.sendto(b'chatter', ('255.255.255.255', 137))\n"
            "v = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)\n"
            f"idx = socket.if_nametoindex('{t.tun}')\n"
            "v.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_IF, idx)\n"
            "v.sendto(b'chatter', ('ff02::1:3', 5355, 0, idx))\n"
            "v.sendto(b'chatter', ('fe80::1', 5355, 0, idx))\n")
        before = t.stats()
        sh(PYTHON, "-c", script, ns=t.cns)
        wanted = {"drop_multicast": 3, "drop_broadcast": 2, "drop_link-local": 2}
        s = await_stats(t, lambda s: all(s.get(k, 0) - before.get(k, 0) >= n for k, n in wanted.items()),
                        timeout=10)
        gained = lambda k: s.get(k, 0) - before.get(k, 0)  # noqa: E731
        check(gained("drop_multicast") >= 3, f"multicast dropped and counted ({s})")
        check(gained("drop_broadcast") >= 2, f"broadcast dropped and counted ({s})")
        check(gained("drop_link-local") >= 2, f"link-local dropped and counted ({s})")
        check(s["udp_associations"] == 0 and gained("udp_out") == 0, f"nothing of it went to the proxy ({s})")
        r = t.client("udp", TARGET4, PORT, 3)
        check(r["ok"], "unicast UDP still goes through")


def limits(engine):
    """A SYN flood and stalled readers stay within the engine's memory budget and flow
    limit, and a new transfer afterwards is byte-exact."""
    budget_mib, max_flows = 32, 4096
    # A sanitizer build keeps freed memory aside for a while: measure what is in use.
    os.environ["ASAN_OPTIONS"] = ":".join(
        o for o in (os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=0", "thread_local_quarantine_size_kb=0") if o)
    socks = [PYTHON, os.path.join(HERE, "..", "..", "..", "bench", "engine", "socks_server.py"), "{ip}", "1080"]
    args = ["--queue-budget", f"{budget_mib}m", "--max-flows", str(max_flows)]
    with Topology(engine, socks=socks, engine_args=args, tag="g") as t:
        pid = t.engine.pid  # ip netns exec execs the engine: the pids agree
        idle = rss_kib(pid)
        # Two clients of 10 000 each: a process may hold no more descriptors than that here.
        floods = [background(t, "flood", TARGET4, PORT, 10000) for _ in range(2)]
        lines = [json.loads(t._await_line(f, "{")) for f in floods]
        s = t.stats()
        peak = rss_kib(pid)
        check(s["tcp_over_limit"] > 0 and s["tcp_active"] <= max_flows,
              f"20,000 SYNs: at most {max_flows} connections, the rest reset ({lines}, {s})")
        for f in floods:
            f.stdin.write(b"\n")
            f.stdin.flush()
            result(t, f)
        await_stat(t, "tcp_active", 0, timeout=120)
        stall = background(t, "stall", TARGET4, PORT, 200, 16 << 20)
        t._await_line(stall, "{")
        # The stalled readers' queues fill until the budget holds them.
        deadline = time.monotonic() + 60
        while t.stats()["queued_bytes"] < (budget_mib << 20) and time.monotonic() < deadline:
            time.sleep(0.5)  # the counters give no notification
        s = t.stats()
        check(s["queued_bytes"] >= (budget_mib << 20), f"200 stalled readers filled the budget ({s})")
        r = t.client("down", TARGET4, PORT, 20 << 20, 9)
        check(r["ok"], f"a new 20 MiB transfer next to them is byte-exact ({r})")
        s = t.stats()
        peak = max(peak, rss_kib(pid))
        # Queues: the budget plus a 16 KiB floor for each stalled reader; the flows
        # themselves about 2 KiB each at most; 24 MiB for everything else (allocator
        # slack, a sanitizer's shadow memory).
        allowed = budget_mib * 1024 + 200 * 16 + max_flows * 2 + 24 * 1024
        check(s["queued_bytes"] <= (budget_mib << 20) + 200 * 16384 + (4 << 20),
              f"queued bytes stay near the budget ({s['queued_bytes'] >> 10} KiB)")
        check(peak - idle <= allowed, f"resident memory grew {peak - idle} KiB, within {allowed} KiB "
                                      f"(idle {idle} KiB)")
        stall.stdin.write(b"\n")
        stall.stdin.flush()
        result(t, stall)


SCENARIOS = {f.__name__: f for f in (transfers, auth, concurrent, closing, lossy, udp, malformed, speaking, udpflows,
                                     filtered, limits)}

if __name__ == "__main__":
    run_scenario(SCENARIOS)
