#!/usr/bin/python3
"""HTTP(S) peer for the connection tester tests.

Binds 127.0.0.1 (--family 4) or ::1 (--family 6) on a free port, prints
"PORT <n>" on its first output line, and answers every GET the same way:
  --status N --body TEXT   status N with that body (default 200 "ok")
  --big N                  200 with an N-byte body
  --hang                   accepts the request and never answers
  --cert F --key F         serve HTTPS with that certificate
Runs until killed.
"""
import argparse
import socket
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ARGS = None
HANG = threading.Event()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        if ARGS.hang:
            HANG.wait()
            return
        if ARGS.big is not None:
            body = b"x" * ARGS.big
            status = 200
        else:
            body = ARGS.body.encode()
            status = ARGS.status
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        if 300 <= status < 400:
            self.send_header("Location", "http://127.0.0.1:1/")
        self.end_headers()
        try:
            self.wfile.write(body)
        except OSError:
            pass


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--family", choices=["4", "6"], default="4")
    parser.add_argument("--status", type=int, default=200)
    parser.add_argument("--body", default="ok")
    parser.add_argument("--big", type=int)
    parser.add_argument("--hang", action="store_true")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    ARGS = parser.parse_args()

    class Server(ThreadingHTTPServer):
        address_family = socket.AF_INET6 if ARGS.family == "6" else socket.AF_INET
        daemon_threads = True

    host = "::1" if ARGS.family == "6" else "127.0.0.1"
    server = Server((host, 0), Handler)
    if ARGS.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(ARGS.cert, ARGS.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print("PORT {}".format(server.server_address[1]), flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
