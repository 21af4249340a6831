"""Both ends of the byte-exact checks: a target server (run in the server namespace) and
client operations (run in the client namespace, through the engine's device).

Server protocol, one command line per TCP connection:
  "down N SEED"  the server sends N pattern bytes and closes
  "up N"         the client sends N bytes; the server answers "<count> <sha256>\n" and closes
  "echo"         the server reads until the client half-closes, then sends it all back and closes
  "rst"          the server resets the connection at once
  "hold"         the server reads until the client goes away
UDP: every datagram is echoed back to its sender.
"""
import functools
import hashlib
import json
import os
import random
import socket
import sys
import threading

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
    except OSError:
        pass
    finally:
        writer.close()


def serve(addresses, port):
    import asyncio

    async def run():
        for addr in addresses:
            await asyncio.start_server(serve_tcp_conn, addr, port, backlog=4096, limit=1 << 20)
            fam = socket.AF_INET6 if ":" in addr else socket.AF_INET
            u = socket.socket(fam, socket.SOCK_DGRAM)
            u.bind((addr, port))
            threading.Thread(target=udp_echo, args=(u,), daemon=True).start()
        print("serving", flush=True)
        # Until the harness closes our stdin.
        await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)

    asyncio.run(run())


def udp_echo(u):
    while True:
        data, peer = u.recvfrom(65535)
        u.sendto(data, peer)


# ---- client operations (one JSON result line each) ----

def connect(host, port, timeout=60):
    fam = socket.AF_INET6 if ":" in host else socket.AF_INET
    s = socket.socket(fam, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.connect((host, port))
    return s


def op_down(host, port, n, seed):
    s = connect(host, port)
    s.sendall(f"down {n} {seed}\n".encode())
    h, got = hashlib.sha256(), 0
    while True:
        b = s.recv(1 << 20)
        if not b:
            break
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
        for _ in range(5):  # UDP may be lost while the association is set up
            u.sendto(payload, (host, port))
            try:
                data, peer = u.recvfrom(65535)
            except socket.timeout:
                continue
            if data == payload and peer[0] == host and peer[1] == port:
                answered += 1
                break
    return {"ok": answered == count, "answered": answered}


def main():
    if sys.argv[1] == "serve":
        serve(sys.argv[3].split(","), int(sys.argv[2]))
        return
    op = globals()["op_" + sys.argv[1]]
    args = [int(a) if a.lstrip("-").isdigit() else a for a in sys.argv[2:]]
    print(json.dumps(op(*args)), flush=True)


if __name__ == "__main__":
    main()
