"""End-to-end checks of the engine with the kernel's TCP/IP stack as its peer.

    engine_e2e.py <vexatun binary> <scenario>

Each scenario builds its own namespaces (harness.Topology) and removes them again.
Exit status 0 on success, 1 on failure; 77 (skipped) where namespaces are unavailable.
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import PORT, TARGET4, TARGET6, Topology, namespaces_available  # noqa: E402

FULL = os.environ.get("VEXATUN_E2E_FULL") == "1"  # adds the 1 GiB transfers at MTU 1500


def check(cond, what):
    if not cond:
        raise AssertionError(what)
    print("ok:", what, flush=True)


def await_stat(t, key, want, timeout=30):
    """Polls the engine's counters until `key` reaches `want` (connections wind down
    asynchronously: TIME_WAIT, proxy close)."""
    deadline = time.monotonic() + timeout
    while True:
        s = t.stats()
        if s.get(key) == want or time.monotonic() > deadline:
            return s
        time.sleep(0.2)


def transfers(engine):
    sizes = [1, 1000, 65535, 65536, 1 << 20, 20 << 20]
    for mtu in (1500, 9000):
        with Topology(engine, mtu=mtu, tag="x") as t:
            # 1 GiB each way takes 5-7 s here (sanitizer build): always at MTU 9000.
            for n in sizes + ([1 << 30] if mtu == 9000 or FULL else []):
                for op in ("down", "up"):
                    r = t.client(op, TARGET4, PORT, n, n % 97)
                    check(r["ok"], f"mtu {mtu}: {op} {n} bytes over IPv4 byte-exact ({r})")
            for op in ("down", "up"):
                r = t.client(op, TARGET6, PORT, 5 << 20, 3)
                check(r["ok"], f"mtu {mtu}: {op} 5 MiB over IPv6 byte-exact ({r})")
            s = await_stat(t, "tcp_active", 0)
            check(s["tcp_active"] == 0, f"every connection released after the transfers ({s})")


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
    with Topology(engine, socks="microsocks", tag="c") as t:
        r = t.client("many", TARGET4, PORT, 1000, 20000, timeout=600)
        check(r["ok"], f"1000 concurrent connections byte-exact ({r})")
        s = await_stat(t, "tcp_active", 0, timeout=60)
        check(s["tcp_active"] == 0, f"all 1000 released ({s})")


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


SCENARIOS = {f.__name__: f for f in (transfers, auth, concurrent, closing, lossy, udp, malformed)}

if __name__ == "__main__":
    why = namespaces_available()
    if why:
        print("SKIP:", why)
        sys.exit(77)
    SCENARIOS[sys.argv[2]](sys.argv[1])
    print("PASS", sys.argv[2])
