"""Both ends of the byte-exact checks: a target server (run in the server namespace) and
client operations (run in the client namespace, through the engine's device).

Server protocol, one command line per TCP connection:
  "down N SEED"  the server sends N pattern bytes and closes
  "up N"         the client sends N bytes; the server answers "<count> <sha256>\n" and closes
  "echo"         the server reads until the client half-closes, then sends it all back and closes
  "rst"          the server resets the connection at once
  "hold"         the server reads until the client goes away
  "lines"        the server echoes every line until the client half-closes
On PORT + 1 the server speaks first: it sends BANNER at once, then answers one line
with "bye " and that line, and closes (SSH, SMTP and game servers talk first).
UDP: every datagram is echoed back to its sender, on PORT and on 53 (a stand-in
resolver: each query answered once).

    peer.py identify PORT ADDR[,ADDR...]
UDP servers on PORT of each address that answer every datagram with their own address.
"""
import functools
import hashlib
import json
import os
import random
import socket
import sys
import threading

BANNER = b"SSH-2.0-vexa_test_server " + bytes(range(33, 127)) + b"\r\n"
BLOCK = 1_048_583  # a prime length: a misplaced segment cannot line up with a copy of itself


@functools.lru_cache(maxsize=16)
def pattern_block(seed):
    """The block twice in a row, so any window of up to BLOCK bytes is one slice."""
    block = random.Random(seed).randbytes(BLOCK)
    return memoryview(block + block)


def pattern_chunks(n, seed, chunk=1 << 20):
    doubled = pattern_block(seed)
    pos = 0
    while n > 0:
        take = min(n, chunk, BLOCK)
        yield doubled[pos:pos + take]
        pos = (pos + take) % BLOCK
        n -= take


@functools.lru_cache(maxsize=64)
def pattern_digest(n, seed):
    h = hashlib.sha256()
    for c in pattern_chunks(n, seed):
        h.update(c)
    return h.hexdigest()


def read_line(conn):
    data = b""
    while not data.endswith(b"\n"):
        b = conn.recv(1)
        if not b:
            break
        data += b
    return data.decode().strip()


async def serve_tcp_conn(reader, writer):
    """One connection of the target server. The server runs on one event loop: a thread
    per connection made a thousand connections wait seconds each for the interpreter."""
    try:
        cmd = (await reader.readline()).decode().split()
        if not cmd:
            return
        if cmd[0] == "down":
            for c in pattern_chunks(int(cmd[1]), int(cmd[2])):
                writer.write(c)
                await writer.drain()
        elif cmd[0] == "up":
            want, got, h = int(cmd[1]), 0, hashlib.sha256()
            while got < want:
                b = await reader.read(1 << 20)
                if not b:
                    break
                got += len(b)
                h.update(b)
            writer.write(f"{got} {h.hexdigest()}\n".encode())
            await writer.drain()
        elif cmd[0] == "echo":
            writer.write(await reader.read())
            await writer.drain()
        elif cmd[0] == "rst":
            writer.get_extra_info("socket").setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                                       b"\x01\x00\x00\x00\x00\x00\x00\x00")
        elif cmd[0] == "hold":
            while await reader.read(1 << 16):
                pass
        elif cmd[0] == "lines":
            while line := await reader.readline():
                writer.write(line)
                await writer.drain()
    except OSError:
        pass
    finally:
        writer.close()


async def serve_banner_conn(reader, writer):
    try:
        writer.write(BANNER)
        await writer.drain()
        line = await reader.readline()
        writer.write(b"bye " + line)
        await writer.drain()
    except OSError:
        pass
    finally:
        writer.close()


def serve(addresses, port):
    import asyncio

    async def run():
        for addr in addresses:
            await asyncio.start_server(serve_tcp_conn, addr, port, backlog=4096, limit=1 << 20)
            await asyncio.start_server(serve_banner_conn, addr, port + 1, backlog=4096)
            fam = socket.AF_INET6 if ":" in addr else socket.AF_INET
            for udp_port in (port, 53):
                u = socket.socket(fam, socket.SOCK_DGRAM)
                u.bind((addr, udp_port))
                threading.Thread(target=udp_echo, args=(u,), daemon=True).start()
        print("serving", flush=True)
        # Until the harness closes our stdin.
        await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)

    asyncio.run(run())


def serve_who(addresses, port):
    """UDP servers that answer every datagram with their own address (which of several
    servers a reply came from shows in its content)."""
    socks = []
    for addr in addresses:
        u = socket.socket(socket.AF_INET6 if ":" in addr else socket.AF_INET, socket.SOCK_DGRAM)
        u.bind((addr, port))
        socks.append(u)
    for u in socks[1:]:
        threading.Thread(target=who_answer, args=(u,), daemon=True).start()
    print("serving", flush=True)
    who_answer(socks[0])


def who_answer(u):
    me = u.getsockname()[0].encode()
    while True:
        _, peer = u.recvfrom(65535)
        u.sendto(me, peer)


def udp_echo(u):
    while True:
        data, peer = u.recvfrom(65535)
        u.sendto(data, peer)


# ---- client operations (one JSON result line each) ----

def connect(host, port, timeout=60, rcvbuf=0):
    fam = socket.AF_INET6 if ":" in host else socket.AF_INET
    s = socket.socket(fam, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(timeout)
    s.connect((host, port))
    return s


def op_down(host, port, n, seed, pause=0):
    """With `pause`, the reader stops after the first MiB for that many seconds (a paused
    video) behind a small receive buffer, so the window closes; the data must resume,
    whole, when reading does."""
    import time
    s = connect(host, port, rcvbuf=64 * 1024 if pause else 0)
    s.sendall(f"down {n} {seed}\n".encode())
    h, got = hashlib.sha256(), 0
    while True:
        b = s.recv(1 << 20)
        if not b:
            break
        if pause and got < 1 << 20 <= got + len(b):
            time.sleep(pause)  # the pause is what is tested
        got += len(b)
        h.update(b)
    s.close()
    return {"ok": got == n and h.hexdigest() == pattern_digest(n, seed), "got": got}


def op_up(host, port, n, seed):
    s = connect(host, port)
    s.sendall(f"up {n}\n".encode())
    for c in pattern_chunks(n, seed):
        s.sendall(c)
    reply = read_line(s).split()
    s.close()
    return {"ok": reply == [str(n), pattern_digest(n, seed)], "reply": reply}


def op_echo(host, port, n, seed):
    """Half-close: everything sent before our FIN must come back after it."""
    s = connect(host, port)
    s.sendall(b"echo\n")
    for c in pattern_chunks(n, seed):
        s.sendall(c)
    s.shutdown(socket.SHUT_WR)
    h, got = hashlib.sha256(), 0
    while True:
        b = s.recv(1 << 20)
        if not b:
            break
        got += len(b)
        h.update(b)
    s.close()
    return {"ok": got == n and h.hexdigest() == pattern_digest(n, seed), "got": got}


def op_server_rst(host, port):
    """The far side resets: our connection must end (EOF or reset), not hang."""
    s = connect(host, port, timeout=20)
    s.sendall(b"rst\n")
    try:
        b = s.recv(1024)
        ended = b == b""
    except ConnectionResetError:
        ended = True
    except socket.timeout:
        ended = False
    s.close()
    return {"ok": ended}


def op_client_rst(host, port):
    """We reset mid-stream."""
    s = connect(host, port)
    s.sendall(b"hold\n" + b"x" * 10000)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    s.close()
    return {"ok": True}


def op_many(host, port, count, n):
    """`count` connections open at once, each moving n bytes each way."""
    import selectors
    socks = []
    for i in range(count):
        s = connect(host, port)
        socks.append(s)
    for i, s in enumerate(socks):
        s.sendall(f"down {n} {i % 8}\n".encode())
    bad = 0
    for i, s in enumerate(socks):
        h, got = hashlib.sha256(), 0
        while True:
            b = s.recv(1 << 16)
            if not b:
                break
            got += len(b)
            h.update(b)
        if got != n or h.hexdigest() != pattern_digest(n, i % 8):
            bad += 1
        s.close()
    return {"ok": bad == 0, "bad": bad}


def op_batch(count, workers):
    """`count` transfers of varied size and direction, `workers` at a time, both families."""
    from concurrent.futures import ThreadPoolExecutor

    def one(i):
        op = op_down if i % 2 == 0 else op_up
        host = "10.77.0.1" if i % 3 else "fd77::1"
        return op(host, 5001, 20000 + i * 997, i % 8)["ok"]

    with ThreadPoolExecutor(workers) as pool:
        results = list(pool.map(one, range(count)))
    return {"ok": all(results), "bad": [i for i, r in enumerate(results) if not r]}


def op_udp(host, port, count):
    fam = socket.AF_INET6 if ":" in host else socket.AF_INET
    u = socket.socket(fam, socket.SOCK_DGRAM)
    u.settimeout(2)
    answered = 0
    for i in range(count):
        payload = os.urandom(1 + (i * 37) % 1400)
        answered += echo(u, payload, host, port)[0]
    return {"ok": answered == count, "answered": answered}


def echo(u, payload, host, port):
    """Sends `payload` until it comes back from (host, port), at most five times (UDP may
    be lost while the association is set up; a late echo of an earlier send is skipped):
    (echoed, the last datagram heard, attempts)."""
    data = b""
    for attempt in range(5):
        u.sendto(payload, (host, port))
        try:
            data, peer = u.recvfrom(65535)
        except socket.timeout:
            continue
        if data == payload and peer[:2] == (host, port):
            return True, data, attempt + 1
    return False, data, 5


def op_udpbig(host, port, size):
    """One datagram of `size` bytes (more than the link takes: it leaves in fragments)
    echoed whole."""
    fam = socket.AF_INET6 if ":" in host else socket.AF_INET
    u = socket.socket(fam, socket.SOCK_DGRAM)
    u.settimeout(2)
    payload = os.urandom(size)
    ok, data, attempts = echo(u, payload, host, port)
    return {"ok": ok, "size": len(data), "attempts": attempts}


def op_who(host_a, host_b, port):
    """One socket asks two servers on one port; which address each reply came from, and
    what it said."""
    import time
    fam = socket.AF_INET6 if ":" in host_a else socket.AF_INET
    u = socket.socket(fam, socket.SOCK_DGRAM)
    u.settimeout(0.5)
    heard = {}
    deadline = time.monotonic() + 10
    while len(heard) < 2 and time.monotonic() < deadline:
        for host in (host_a, host_b):
            if host not in heard:
                u.sendto(b"who", (host, port))
        try:
            while True:  # take what came before asking again
                data, peer = u.recvfrom(2048)
                heard[peer[0]] = data.decode()
        except socket.timeout:
            pass
    return {"ok": len(heard) == 2, "heard": heard}


def op_refused(host, port):
    """A connected UDP socket's datagram to nowhere: how long until the socket hears that
    the port is unreachable (or that nothing came in 5 s)."""
    import time
    fam = socket.AF_INET6 if ":" in host else socket.AF_INET
    u = socket.socket(fam, socket.SOCK_DGRAM)
    u.connect((host, port))
    u.settimeout(5)
    start = time.monotonic()
    u.send(b"anyone?")
    try:
        u.recv(2048)
        refused = False
    except ConnectionRefusedError:
        refused = True
    except socket.timeout:
        refused = False
    return {"ok": True, "refused": refused, "seconds": round(time.monotonic() - start, 3)}


def op_banner(host, port, count):
    """`count` connections in a row to the server that speaks first: each must get the
    banner byte-exact, then talk."""
    bad = []
    for i in range(count):
        try:
            s = connect(host, port, timeout=20)
            got = b""
            while len(got) < len(BANNER):
                b = s.recv(4096)
                if not b:
                    break
                got += b
            s.sendall(b"quit %d\n" % i)
            rest = b""
            while b := s.recv(4096):
                rest += b
            s.close()
            if got != BANNER or rest != b"bye quit %d\n" % i:
                bad.append(i)
        except OSError as e:
            bad.append(f"{i}: {e}")
    return {"ok": not bad, "bad": bad[:20], "failed": len(bad)}


def op_keepalive(host, port, idle):
    """A connection with a 1 s keep-alive (3 unanswered probes end it) that idles
    `idle` seconds, then must still carry data both ways. Says "connected" once its first
    line came back."""
    import time
    s = connect(host, port, timeout=20)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE, 1)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPIDLE, 1)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPINTVL, 1)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPCNT, 3)
    s.sendall(b"lines\nbefore\n")
    first = read_line(s)
    print("connected", flush=True)
    time.sleep(idle)  # the idleness is what is tested
    try:
        s.sendall(b"after\n")
        second = read_line(s)
    except OSError as e:
        second = repr(e)
    s.close()
    return {"ok": first == "before" and second == "after", "first": first, "second": second}


def op_lookups(host, count):
    """`count` name lookups, each from a new source port (as resolvers do), each waiting
    for its answer."""
    answered = 0
    fam = socket.AF_INET6 if ":" in host else socket.AF_INET
    for i in range(count):
        u = socket.socket(fam, socket.SOCK_DGRAM)
        u.settimeout(2)
        query = b"query %d" % i
        for _ in range(3):  # UDP may be lost while the association is set up
            u.sendto(query, (host, 53))
            try:
                data, _ = u.recvfrom(2048)
            except socket.timeout:
                continue
            if data == query:
                answered += 1
                break
        u.close()
    return {"ok": answered == count, "answered": answered}


def op_spray(host, port, count):
    """`count` new UDP flows, one datagram each, answers not awaited (QUIC probes,
    resolvers that randomise ports)."""
    fam = socket.AF_INET6 if ":" in host else socket.AF_INET
    socks = []
    for i in range(count):
        u = socket.socket(fam, socket.SOCK_DGRAM)
        u.sendto(b"flow %d" % i, (host, port))
        socks.append(u)
    for u in socks:
        u.close()
    return {"ok": True, "sent": count}


def op_flood(host, port, count):
    """Starts `count` connections at once and holds those that opened; prints one JSON
    line, then waits for a line on standard input before closing them."""
    import selectors
    import time
    fam = socket.AF_INET6 if ":" in host else socket.AF_INET
    pending = {}
    sel = selectors.DefaultSelector()
    for i in range(count):
        s = socket.socket(fam, socket.SOCK_STREAM)
        s.setblocking(False)
        s.connect_ex((host, port))
        pending[s.fileno()] = s
        sel.register(s, selectors.EVENT_WRITE)
    opened, refused = [], 0
    deadline = time.monotonic() + 120
    while pending and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=1):
            s = key.fileobj
            sel.unregister(s)
            del pending[s.fileno()]
            if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                opened.append(s)
            else:
                refused += 1
                s.close()
    print(json.dumps({"ok": True, "opened": len(opened), "refused": refused, "unanswered": len(pending)}), flush=True)
    sys.stdin.readline()
    for s in opened + list(pending.values()):
        s.close()
    return {"ok": True}


def op_stall(host, port, count, n):
    """`count` downloads of n bytes that are never read; prints one JSON line once all
    asked, then waits for a line on standard input before closing them."""
    socks = []
    for i in range(count):
        s = connect(host, port)
        s.sendall(f"down {n} {i % 8}\n".encode())
        socks.append(s)
    print(json.dumps({"ok": True, "stalled": count}), flush=True)
    sys.stdin.readline()
    for s in socks:
        s.close()
    return {"ok": True}


def op_lookup(server, name, qtype, transport="udp"):
    """One DNS question to `server` port 53 over UDP or TCP; the answer's code and
    records as text (A, AAAA, MX, PTR)."""
    import ipaddress
    import struct
    types = {"A": 1, "AAAA": 28, "MX": 15, "PTR": 12, "TXT": 16}
    qid = random.randrange(1 << 16)
    qname = b"".join(bytes([len(l)]) + l.encode() for l in name.split(".") if l) + b"\0"
    query = struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0) + qname + struct.pack(">HH", types[qtype], 1)
    fam = socket.AF_INET6 if ":" in server else socket.AF_INET
    if transport == "tcp":
        s = connect(server, 53, timeout=10)
        s.sendall(struct.pack(">H", len(query)) + query)
        data = b""
        while len(data) < 2 or len(data) < 2 + struct.unpack(">H", data[:2])[0]:
            b = s.recv(4096)
            if not b:
                break
            data += b
        s.close()
        reply = data[2:]
    else:
        s = socket.socket(fam, socket.SOCK_DGRAM)
        s.settimeout(10)
        s.sendto(query, (server, 53))
        reply, _ = s.recvfrom(65535)

    def read_name(at):
        labels, end = [], None
        while reply[at]:
            if reply[at] >= 0xC0:
                if end is None:
                    end = at + 2
                at = ((reply[at] & 0x3F) << 8) | reply[at + 1]
                continue
            labels.append(reply[at + 1:at + 1 + reply[at]].decode())
            at += 1 + reply[at]
        return ".".join(labels), (end if end is not None else at + 1)

    rid, flags, qd, an = struct.unpack(">HHHH", reply[:8])
    at = 12
    for _ in range(qd):
        at = read_name(at)[1] + 4
    answers = []
    for _ in range(an):
        at = read_name(at)[1]
        rtype, _, ttl, rdlen = struct.unpack(">HHIH", reply[at:at + 10])
        rdata_at = at + 10
        rdata = reply[rdata_at:rdata_at + rdlen]
        if rtype == 1 or rtype == 28:
            answers.append(str(ipaddress.ip_address(rdata)))
        elif rtype == 15:
            answers.append(f"{struct.unpack('>H', rdata[:2])[0]} {read_name(rdata_at + 2)[0]}")
        elif rtype == 12:
            answers.append(read_name(rdata_at)[0])
        elif rtype == 16:
            answers.append(rdlen)
        at = rdata_at + rdlen
    return {"ok": rid == qid, "rcode": flags & 0xF, "answers": answers, "ttl": ttl if an else None,
            "tc": bool(flags & 0x200), "size": len(reply)}


def op_lookups_at_once(server, questions):
    """Questions ("name" or "name/TYPE", comma-separated, A when no type is given) asked
    one after another from one process, within milliseconds; their answers in order."""
    out = []
    for q in questions.split(","):
        name, _, qtype = q.partition("/")
        out.append(op_lookup(server, name, qtype or "A"))
    return {"ok": all(r["ok"] for r in out), "answers": out}


def main():
    if sys.argv[1] == "serve":
        serve(sys.argv[3].split(","), int(sys.argv[2]))
        return
    if sys.argv[1] == "identify":
        serve_who(sys.argv[3].split(","), int(sys.argv[2]))
        return
    op = globals()["op_" + sys.argv[1]]
    args = [int(a) if a.lstrip("-").isdigit() else a for a in sys.argv[2:]]
    print(json.dumps(op(*args)), flush=True)


if __name__ == "__main__":
    main()
