"""The engine's DNS handling with the kernel as the client, in network namespaces.

    dns_e2e.py <vexatun binary>

On top of harness.Topology: a SOCKS5 server that records its requests (and knows the
name download.test as the download target 10.77.0.1), a local resolver at 10.88.0.53
and an upstream resolver at 10.77.0.53, both in the server namespace. The client
namespace reaches 10.88.0.0/24 through the tunnel by its preferred route and through
the "physical" veth by a worse one: only the engine's binding to the veth makes its
questions to the local resolver leave there.
Exit status 0 on success, 1 on failure; 77 (skipped) where namespaces are unavailable.
"""
import ipaddress
import json
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import HERE, PORT, PYTHON, Topology, namespaces_available, sh  # noqa: E402

LOCAL_RESOLVER, UPSTREAM = "10.88.0.53", "10.77.0.53"
TUNNEL_DNS4, TUNNEL_DNS6 = "172.31.0.2", "fdfe:dcba:9876::2"
MAPPED4, MAPPED6 = ipaddress.ip_network("198.18.0.0/15"), ipaddress.ip_network("fdfe:dcba:fffe::/64")


def check(cond, what):
    if not cond:
        raise AssertionError(what)
    print("ok:", what, flush=True)


def read_log(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


def await_log(path, done, timeout=10):
    deadline = time.monotonic() + timeout
    while True:
        entries = read_log(path)
        if done(entries) or time.monotonic() > deadline:
            return entries
        time.sleep(0.1)  # the logs give no notification


def main(engine):
    logdir = tempfile.mkdtemp(prefix="vexatun-dns-")
    socks_log = os.path.join(logdir, "socks.jsonl")
    socks = [PYTHON, os.path.join(HERE, "recording_socks.py"), "{ip}", "1080", socks_log, "download.test=10.77.0.1"]
    engine_args = ["--dns", "--dns-address", TUNNEL_DNS4, "--dns-address", TUNNEL_DNS6,
                   "--dns-local", LOCAL_RESOLVER, "--dns-local-interface", "vxc0",
                   "--dns-upstream", f"{UPSTREAM}:53"]
    try:
        with Topology(engine, socks=socks, engine_args=engine_args, tag="n") as t:
            run(t, logdir, socks_log)
    finally:
        shutil.rmtree(logdir, ignore_errors=True)


def run(t, logdir, socks_log):
    local_log, upstream_log = os.path.join(logdir, "local.jsonl"), os.path.join(logdir, "upstream.jsonl")
    for address in (LOCAL_RESOLVER, UPSTREAM):
        sh("ip", "addr", "add", f"{address}/32", "dev", "lo", ns=t.sns)
    for address, log, a in ((LOCAL_RESOLVER, local_log, "192.168.77.7"), (UPSTREAM, upstream_log, "10.77.0.99")):
        p = t.spawn(t.sns, [PYTHON, os.path.join(HERE, "fake_resolver.py"), address, log, a])
        t._await_line(p, "serving")
    for route in (["198.18.0.0/15", "dev", t.tun], ["9.9.9.9/32", "dev", t.tun],
                  ["10.88.0.0/24", "dev", t.tun, "metric", "10"],
                  ["10.88.0.0/24", "via", t.sip, "dev", "vxc0", "metric", "100"]):
        sh("ip", "route", "add", *route, ns=t.cns)
    sh("ip", "-6", "route", "add", "fdfe:dcba:fffe::/64", "dev", t.tun, ns=t.cns)

    # A lookup by name answers from the mapping range, at either tunnel DNS address, over
    # UDP and TCP, and at any other resolver the client asks through the tunnel.
    a = t.client("lookup", TUNNEL_DNS4, "download.test", "A")
    check(a["ok"] and a["rcode"] == 0 and len(a["answers"]) == 1, f"A download.test answered ({a})")
    mapped4 = a["answers"][0]
    check(ipaddress.ip_address(mapped4) in MAPPED4, f"the answer lies in 198.18.0.0/15 ({mapped4})")
    check(0 < a["ttl"] <= 60, f"with a short TTL ({a['ttl']} s)")
    aaaa = t.client("lookup", TUNNEL_DNS6, "download.test", "AAAA")
    mapped6 = aaaa["answers"][0] if aaaa["answers"] else ""
    check(aaaa["ok"] and mapped6 and ipaddress.ip_address(mapped6) in MAPPED6,
          f"AAAA at the IPv6 tunnel DNS address lies in fdfe:dcba:fffe::/64 ({aaaa})")
    tcp = t.client("lookup", TUNNEL_DNS4, "download.test", "A", "tcp")
    check(tcp["answers"] == [mapped4], f"over TCP the same address ({tcp})")
    other = t.client("lookup", "9.9.9.9", "download.test", "A")
    check(other["answers"] == [mapped4], f"a question to another resolver gets the same answer ({other})")
    check(read_log(local_log) == [] and read_log(upstream_log) == [], "no resolver saw those questions")

    # A download by name through the mapped addresses arrives byte-exact, and the proxy
    # was asked for the name.
    for address in (mapped4, mapped6):
        r = t.client("down", address, PORT, 1 << 20, 5)
        check(r["ok"], f"1 MiB download through {address} byte-exact ({r})")
    connects = [e for e in read_log(socks_log) if e["cmd"] == "connect"]
    check(len(connects) == 2 and all(e["host"] == "download.test" and e["atyp"] == 3 and e["port"] == PORT
                                     for e in connects),
          f"the proxy saw CONNECT download.test:{PORT} by name, twice ({connects})")

    # Names of the local network go to the local resolver, from the engine, through the
    # physical interface.
    local = t.client("lookup", TUNNEL_DNS4, "printer", "A")
    check(local["answers"] == ["192.168.77.7"], f"a single-label name answered by the local resolver ({local})")
    ptr = t.client("lookup", TUNNEL_DNS4, "7.77.168.192.in-addr.arpa", "PTR")
    check(ptr["answers"] == ["host.lan"], f"a reverse lookup of a private address answered locally ({ptr})")
    seen = await_log(local_log, lambda e: len(e) >= 2)
    check([e["name"] for e in seen] == ["printer", "7.77.168.192.in-addr.arpa"] and
          all(e["from"] == t.cip for e in seen),
          f"the local resolver got both questions from the veth address {t.cip} ({seen})")

    # Other types are relayed to the upstream resolver through the proxy's UDP ASSOCIATE.
    mx = t.client("lookup", TUNNEL_DNS4, "example.test", "MX")
    check(mx["answers"] == ["10 mail.example.test"], f"MX answered by the upstream resolver ({mx})")
    up = await_log(upstream_log, lambda e: len(e) >= 1)
    check([e["name"] for e in up] == ["example.test"], f"the upstream resolver saw the MX question ({up})")
    udp = [e for e in read_log(socks_log) if e["cmd"] == "udp"]
    check(any(e["host"] == UPSTREAM and e["port"] == 53 for e in udp),
          f"through the proxy's UDP relay ({udp})")

    # An address of the range that stands for no name is refused.
    try:
        t.client("down", "198.18.200.200", PORT, 10, 1, timeout=30)
        refused = False
    except AssertionError as e:
        refused = "ConnectionRefused" in str(e) or "reset" in str(e).lower()
    check(refused, "a connection to an unmapped address of the range is reset")
    s = t.stats()
    check(s["dns_mapped"] >= 4 and s["dns_local"] == 2 and s["dns_upstream"] == 1 and s["dns_unmapped"] == 1,
          f"counted ({s})")

    # Questions for the upstream resolver share one association: no connection, greeting
    # and association per question.
    for i in range(4):
        r = t.client("lookup", TUNNEL_DNS4, f"m{i}.example.test", "MX")
        check(r["answers"] == [f"10 mail.m{i}.example.test"], f"MX m{i}.example.test answered ({r})")
    associations = [e for e in read_log(socks_log) if e["cmd"] == "associate"]
    check(len(associations) == 1, f"five upstream questions, one UDP ASSOCIATE ({associations})")

    # An answer too large for a datagram: truncated over UDP (the asker has no EDNS),
    # whole over TCP, which the engine carries over TCP to the resolver (a CONNECT to
    # its port 53), as it does for a local resolver after its truncated UDP answer.
    for server, name, log in ((UPSTREAM, "big.example.test", upstream_log), (LOCAL_RESOLVER, "big.lan", local_log)):
        over_udp = t.client("lookup", TUNNEL_DNS4, name, "TXT")
        check(over_udp["tc"] and not over_udp["answers"], f"TXT {name} over UDP: truncated ({over_udp})")
        over_tcp = t.client("lookup", TUNNEL_DNS4, name, "TXT", "tcp")
        check(not over_tcp["tc"] and len(over_tcp["answers"]) == 20 and over_tcp["size"] > 4000,
              f"TXT {name} over TCP: all 20 records, {over_tcp['size']} bytes ({over_tcp})")
        seen = await_log(log, lambda e: any(x["name"] == name and x["transport"] == "tcp" for x in e))
        check(any(x["name"] == name and x["transport"] == "tcp" for x in seen),
              f"the resolver at {server} was asked over TCP ({seen[-3:]})")
    connects = [e for e in read_log(socks_log) if e["cmd"] == "connect" and e["port"] == 53]
    check(len(connects) == 1 and connects[0]["host"] == UPSTREAM,
          f"the upstream question over TCP went through a CONNECT to {UPSTREAM}:53 ({connects})")
    local_tcp = [x for x in read_log(local_log) if x["transport"] == "tcp"]
    check(all(x["from"] == t.cip for x in local_tcp), f"the local one from the veth address ({local_tcp})")


if __name__ == "__main__":
    why = namespaces_available()
    if why:
        print("SKIP:", why)
        sys.exit(77)
    main(sys.argv[1])
    print("PASS dns")
