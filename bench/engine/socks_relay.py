"""The SOCKS5-only path of the benchmark: a minimal local relay that accepts plain TCP
connections and carries each through the SOCKS5 server to a fixed destination, moving
bytes with splice(2) so the relay itself is never the bottleneck.

    socks_relay.py LISTEN_HOST LISTEN_PORT PROXY_HOST PROXY_PORT DEST_HOST DEST_PORT
"""
import os
import socket
import sys
import threading


def socks_connect(proxy, dest):
    s = socket.create_connection(proxy)
    s.sendall(b"\x05\x01\x00")
    if s.recv(2) != b"\x05\x00":
        raise OSError("proxy refused the greeting")
    host, port = dest
    s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton(host) + port.to_bytes(2, "big"))
    reply = b""
    while len(reply) < 10:
        chunk = s.recv(10 - len(reply))
        if not chunk:
            raise OSError("proxy closed")
        reply += chunk
    if reply[1] != 0:
        raise OSError(f"proxy reply {reply[1]}")
    return s


def pump(src, dst):
    r, w = os.pipe()
    try:
        while True:
            n = os.splice(src.fileno(), w, 1 << 20)
            if n == 0:
                break
            while n:
                n -= os.splice(r, dst.fileno(), n)
    except OSError:
        pass
    finally:
        os.close(r)
        os.close(w)
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def handle(client, proxy, dest):
    try:
        upstream = socks_connect(proxy, dest)
    except OSError:
        client.close()
        return
    for s in (client, upstream):
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    t = threading.Thread(target=pump, args=(upstream, client), daemon=True)
    t.start()
    pump(client, upstream)
    t.join()
    client.close()
    upstream.close()


def main():
    lh, lp, ph, pp, dh, dp = sys.argv[1:7]
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((lh, int(lp)))
    srv.listen(128)
    print("listening", flush=True)
    while True:
        c, _ = srv.accept()
        threading.Thread(target=handle, args=(c, (ph, int(pp)), (dh, int(dp))), daemon=True).start()


if __name__ == "__main__":
    main()
