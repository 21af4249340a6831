"""Names and UDP flows the way applications use them, with the kernel as the client and
dante (which resolves names itself) as the proxy, in network namespaces.

    names_flows_e2e.py <vexatun binary> <scenario>

Scenarios:
  mapping    a small name table: an address an application holds a connection to, or
             was given within the grace period, never goes to another name; a full
             table answers SERVFAIL for A (counted) and still answers AAAA
  peers      one UDP socket talks to two names on one port: each reply comes from the
             address it sent to
  fragments  datagrams larger than the tunnel's MTU, both ways, IPv4 and IPv6
  refused    a datagram nothing will carry gets a port unreachable at once

The server namespace resolves the test's names through its own hosts file
(/etc/netns/<namespace>/hosts, which `ip netns exec` puts in place of /etc/hosts),
written before the proxy starts and removed afterwards.
Exit status 0 on success, 1 on failure; 77 (skipped) where namespaces are unavailable.
"""
import contextlib
import json
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import HERE, PORT, PYTHON, TARGET4, TARGET6, Topology, run_scenario, sh  # noqa: E402

TUNNEL_DNS4 = "172.31.0.2"
SECOND4 = "10.77.0.2"


def check(cond, what):
    if not cond:
        raise AssertionError(what)
    print("ok:", what, flush=True)


@contextlib.contextmanager
def named(engine, hosts, engine_args=(), socks="dante", tag="w"):
    """A Topology whose server namespace resolves `hosts` ({name: address}), with the
    engine answering DNS at 172.31.0.2 and the mapping range routed into the tunnel."""
    t = Topology(engine, socks=socks, engine_args=["--dns", "--dns-address", TUNNEL_DNS4] + list(engine_args), tag=tag)
    folder = f"/etc/netns/{t.sns}"
    os.makedirs(folder, exist_ok=True)
    try:
        with open(f"{folder}/hosts", "w") as f:
            f.write("127.0.0.1 localhost\n")
            for name, address in hosts.items():
                f.write(f"{address} {name}\n")
        with t:
            sh("ip", "addr", "add", f"{SECOND4}/32", "dev", "lo", ns=t.sns)
            sh("ip", "route", "add", "198.18.0.0/15", "dev", t.tun, ns=t.cns)
            sh("ip", "-6", "route", "add", "fdfe:dcba:fffe::/64", "dev", t.tun, ns=t.cns)
            yield t
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def lookup(t, name, qtype="A"):
    return t.client("lookup", TUNNEL_DNS4, name, qtype)


def at_once(t, questions):
    """Lookups asked within milliseconds of each other ("name" or "name/TYPE")."""
    return t.client("lookups_at_once", TUNNEL_DNS4, ",".join(questions))["answers"]


def background(t, *op):
    p = t.spawn(t.cns, [PYTHON, os.path.join(HERE, "peer.py"), *[str(a) for a in op]])
    return p


def mapping(engine):
    grace = 3
    hosts = {"held.test": TARGET4, "other.test": SECOND4}
    with named(engine, hosts, ["--dns-capacity", "4", "--dns-grace", str(grace)], tag="w") as t:
        # The second host's own server, for a download by a name whose address came back.
        server = t.spawn(t.sns, [PYTHON, os.path.join(HERE, "peer.py"), "serve", str(PORT), SECOND4],
                         stdin=subprocess.PIPE)
        t._await_line(server, "serving")
        held = lookup(t, "held.test")["answers"][0]
        # An application keeps a connection to it, idle well past the grace period (and
        # past the lookups below, however slowly a loaded machine starts their clients).
        keep = background(t, "keepalive", held, PORT, 2 * grace + 4)
        t._await_line(keep, "connected")  # the connection holds the address from here on
        # Asked at once, so that all of them fall well within the grace period.
        *first, full, six = at_once(t, [f"n{i}.test" for i in range(4)] + ["n3.test/AAAA"])
        check(all(r["rcode"] == 0 and r["answers"] for r in first), f"three more names fill the table of four ({first})")
        check(full["rcode"] == 2 and not full["answers"],
              f"a fifth name gets SERVFAIL: every address is held or within its grace ({full})")
        check(six["rcode"] == 0 and six["answers"] and six["answers"][0].startswith("fdfe:dcba:fffe::"),
              f"AAAA for it is answered from the larger IPv6 table ({six})")
        time.sleep(grace + 0.5)  # the grace period running out is what is tested
        again = at_once(t, [f"m{i}.test" for i in range(3)] + ["other.test"])
        given = [r["answers"][0] for r in again if r["rcode"] == 0 and r["answers"]]
        check(len(given) == 3 and held not in given and set(given) == {r["answers"][0] for r in first},
              f"after the grace period the three free addresses pass on, the held one never ({given}, held {held})")
        check(again[-1]["rcode"] == 2, f"and the next name gets SERVFAIL again ({again[-1]})")
        ptr = lookup(t, ".".join(reversed(held.split("."))) + ".in-addr.arpa", "PTR")
        check(ptr["answers"] == ["held.test"], f"the held address still stands for its name ({ptr})")
        out, _ = keep.communicate(timeout=60)
        r = json.loads(out.decode().strip().splitlines()[-1])
        check(r["ok"], f"the held connection still carries data after {2 * grace + 4} s idle ({r})")
        # Its grace runs from the connection's end: then other.test gets an address, and
        # a download by it reaches the second host's server through the proxy.
        time.sleep(grace + 0.5)  # as above
        other = lookup(t, "other.test")
        check(other["rcode"] == 0 and other["answers"], f"other.test answered once an address is free ({other})")
        r = t.client("down", other["answers"][0], PORT, 1 << 20, 3)
        check(r["ok"], f"a download by other.test's address arrives byte-exact from {SECOND4} ({r})")
        s = t.stats()
        check(s["dns_exhausted"] == 2, f"both refusals counted ({s})")


def peers(engine):
    hosts = {"a.test": TARGET4, "b.test": SECOND4}
    with named(engine, hosts, tag="p") as t:
        p = t.spawn(t.sns, [PYTHON, os.path.join(HERE, "peer.py"), "identify", "7", f"{TARGET4},{SECOND4}"])
        t._await_line(p, "serving")
        a, b = lookup(t, "a.test")["answers"][0], lookup(t, "b.test")["answers"][0]
        r = t.client("who", a, b, 7)
        check(r["ok"] and r["heard"] == {a: TARGET4, b: SECOND4},
              f"one socket, two names, port 7: {a} answered as {TARGET4}, {b} as {SECOND4} ({r})")
        s = t.stats()
        check(s["udp_associations"] == 2, f"an association per name ({s})")


def fragments(engine):
    for mtu in (1500, 1280):
        with Topology(engine, mtu=mtu, tag="g") as t:
            for host in (TARGET4, TARGET6):
                for size in (3000, 9000):
                    r = t.client("udpbig", host, PORT, size)
                    check(r["ok"], f"MTU {mtu}: a {size}-byte datagram to {host} and its echo, in fragments ({r})")
            s = t.stats()
            check(s["ip_reassembled"] >= 4 and s["ip_fragmented"] >= 4 and s.get("drop_fragment", 0) == 0,
                  f"MTU {mtu}: reassembled and fragmented, nothing dropped ({s})")


def refused(engine):
    # microsocks carries no UDP: the association is refused, the socket hears it (an
    # ECONNREFUSED, not the client's 5 s time-out: how fast is the machine's business).
    with named(engine, {}, socks="microsocks", tag="r") as t:
        for host in (TARGET4, TARGET6):
            r = t.client("refused", host, PORT)
            check(r["refused"], f"UDP to {host} through a proxy without UDP: refused ({r})")
        r = t.client("refused", "198.18.200.200", 9)
        check(r["refused"], f"UDP to an address of the mapping without a name: refused ({r})")
        r = t.client("refused", TUNNEL_DNS4, 123)
        check(r["refused"], f"UDP to the tunnel DNS address off port 53: refused ({r})")
        s = t.stats()
        check(s["icmp_unreachable"] >= 4, f"counted ({s})")


SCENARIOS = {f.__name__: f for f in (mapping, peers, fragments, refused)}

if __name__ == "__main__":
    run_scenario(SCENARIOS)
