#!/usr/bin/env python3
"""A tiny HTTP origin on 127.0.0.1 for the road of a connection.

Serves GET /blob/N: N deterministic bytes (byte i is i*7+3 mod 251), and GET / with a
short text. Binds a free port and prints it as the first line on standard output, then
logs one line per request ("GET /blob/N from 127.0.0.1:PORT") to standard error.
"""
import http.server
import socketserver
import sys


def blob(n: int) -> bytes:
    pattern = bytes((i * 7 + 3) % 251 for i in range(251 * 64))
    reps, rest = divmod(n, len(pattern))
    return pattern * reps + pattern[:rest]


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path.startswith("/blob/"):
            try:
                size = int(self.path[len("/blob/"):])
            except ValueError:
                self.send_error(400, "size")
                return
            body = blob(size)
        else:
            body = b"vexa road origin\n"
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, fmt, *args):
        sys.stderr.write("%s %s from %s:%d\n" % (self.command, self.path, *self.client_address))
        sys.stderr.flush()


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def main():
    server = Server(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
