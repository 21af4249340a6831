#!/usr/bin/env python3
"""The service's time request over HTTPS, under Wine, against a TLS server of the test's
own on 127.0.0.1 (named "localhost"): a certificate that does not chain to a trusted
root is refused, as is plain HTTP on the HTTPS port; once the test's root is trusted the
body arrives. The root is trusted in the prefix only for the length of the test.

  https_get_test.py PROBE.EXE WINE-RUN WORK-DIR
"""
from __future__ import annotations

import http.server
import shutil
import ssl
import subprocess
import sys
import threading
from pathlib import Path

BODY = b'{"data":{"t":"1700000000999"}}'


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", str(len(BODY)))
        self.end_headers()
        self.wfile.write(BODY)

    def log_message(self, *args):
        pass


def serve(tls: ssl.SSLContext | None) -> http.server.HTTPServer:
    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    if tls:
        server.socket = tls.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def openssl(*args: str) -> None:
    subprocess.run(["openssl", *args], check=True, capture_output=True)


def main() -> int:
    probe, wine_run, work = Path(sys.argv[1]), Path(sys.argv[2]), Path(sys.argv[3])
    if shutil.which("openssl") is None:
        print("FAILED: openssl is not installed (./x deps)")
        return 1
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    # A test root, and a server certificate for "localhost" that it signs.
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=vexa test root",
            "-keyout", str(work / "root.key"), "-out", str(work / "root.pem"))
    openssl("x509", "-in", str(work / "root.pem"), "-outform", "der", "-out", str(work / "root.der"))
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout", str(work / "server.key"),
            "-out", str(work / "server.csr"))
    (work / "san.ext").write_text("subjectAltName=DNS:localhost\n")
    openssl("x509", "-req", "-in", str(work / "server.csr"), "-CA", str(work / "root.pem"), "-CAkey",
            str(work / "root.key"), "-CAcreateserial", "-days", "2", "-extfile", str(work / "san.ext"), "-out",
            str(work / "server.pem"))
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(str(work / "server.pem"), str(work / "server.key"))
    secure, plain = serve(tls), serve(None)

    def run(*args: str) -> subprocess.CompletedProcess:
        return subprocess.run([str(wine_run), str(probe), *args], capture_output=True, timeout=120)

    failures = 0

    def check(condition: bool, text: str, detail: bytes = b"") -> None:
        nonlocal failures
        print(("ok: " if condition else "FAILED: ") + text + ("" if condition else "\n   " + detail.decode(errors="replace")))
        failures += 0 if condition else 1

    host = f"localhost:{secure.server_address[1]}"
    untrusted = run("get", host, "/gw/mtop.common.getTimestamp/")
    check(untrusted.returncode == 1 and b"error:" in untrusted.stdout,
          "a certificate of an untrusted root is refused", untrusted.stdout)
    cleartext = run("get", f"localhost:{plain.server_address[1]}", "/gw/mtop.common.getTimestamp/")
    check(cleartext.returncode == 1, "a server without TLS is refused", cleartext.stdout)
    trusted = run("trust", str(work / "root.der"))
    check(trusted.returncode == 0, "the test root is trusted in the prefix", trusted.stdout)
    try:
        answered = run("get", host, "/gw/mtop.common.getTimestamp/")
        check(answered.returncode == 0 and BODY in answered.stdout, "the body arrives over HTTPS", answered.stdout)
        wrong_name = run("get", f"127.0.0.1:{secure.server_address[1]}", "/gw/mtop.common.getTimestamp/")
        check(wrong_name.returncode == 1, "a certificate for another name is refused", wrong_name.stdout)
    finally:
        untrusted_again = run("untrust", str(work / "root.der"))
        check(untrusted_again.returncode == 0, "the test root is removed again", untrusted_again.stdout)
    secure.shutdown()
    plain.shutdown()
    shutil.rmtree(work, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
