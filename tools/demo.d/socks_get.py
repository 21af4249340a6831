#!/usr/bin/env python3
"""GET http://127.0.0.1:ORIGIN_PORT/PATH through a SOCKS5 proxy on 127.0.0.1:PROXY_PORT.

Usage: socks_get.py PROXY_PORT ORIGIN_PORT /blob/SIZE
Prints one line with the status, the bytes received, the time and the rate, and the
SHA-256 of the body; exits 1 when the proxy refuses, the status is not 200 or the body
is not byte for byte what the origin (http_origin.py) sends.
"""
import hashlib
import socket
import struct
import sys
import time

from http_origin import blob


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError("proxy closed the connection")
        data += chunk
    return data


def main():
    proxy_port, origin_port, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    expected = hashlib.sha256(blob(int(path[len("/blob/"):]))).hexdigest()
    started = time.monotonic()
    sock = socket.create_connection(("127.0.0.1", proxy_port), timeout=10)
    sock.sendall(b"\x05\x01\x00")
    if recv_exact(sock, 2) != b"\x05\x00":
        print("socks5: no acceptable authentication method")
        return 1
    sock.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", origin_port))
    head = recv_exact(sock, 4)
    if head[1] != 0:
        print("socks5: CONNECT refused with reply %d" % head[1])
        return 1
    if head[3] == 1:
        recv_exact(sock, 4 + 2)
    elif head[3] == 4:
        recv_exact(sock, 16 + 2)
    else:
        recv_exact(sock, recv_exact(sock, 1)[0] + 2)
    sock.sendall(("GET %s HTTP/1.0\r\nHost: 127.0.0.1:%d\r\n\r\n" % (path, origin_port)).encode())
    response = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            break
        response += chunk
    elapsed = time.monotonic() - started
    header, _, body = response.partition(b"\r\n\r\n")
    status = header.split(b"\r\n", 1)[0].decode(errors="replace")
    digest = hashlib.sha256(body).hexdigest()
    rate = len(body) / elapsed / 1e6 if elapsed > 0 else 0.0
    print("%s, %d bytes in %.3f s (%.1f MB/s), sha256 %s" % (status, len(body), elapsed, rate, digest))
    if " 200 " not in status + " ":
        return 1
    if digest != expected:
        print("body differs from what the origin sent (expected sha256 %s)" % expected)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
