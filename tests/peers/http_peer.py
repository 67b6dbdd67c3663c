#!/usr/bin/python3
"""HTTP(S) test peer for the HTTP channel tests.

Binds 127.0.0.1 on a free port, prints "PORT <n>" on its first output line,
and serves scripted behaviours chosen by the request path. Every request is
appended, before it is answered, as one JSON line to the --log file:
{"t": monotonic seconds, "method", "path", "query", "headers": [[name, value]...], "body"}.

Paths:
  /echo                      200, body "ok:<METHOD>"
  /status?code=N[&retry_after=V][&x_retry_in=V][&body=B]
                             status N with those headers and body
  /drop                      reads the request, closes without answering
  /flaky?key=K&fail=N[&mode=drop|partial][&x_retry_in=V][&retry_after=V]
                             the first N requests with key K fail (closed
                             without answer, or a cut-off 200 carrying the
                             given retry headers); later ones get 200 "ok"
  /hang                      answers nothing until the client goes away
  /big?bytes=N               200 with an N-byte body
  /redirect?to=URL           302 to URL
  /sse?chunks=JSON[&status=N][&hold=1]
                             an event stream: each string of the JSON list is
                             written and flushed on its own; then closes (or,
                             with hold=1, waits for the client to go away)
  /sse-huge?bytes=N          "data: " and N bytes without separator, then
                             "\n\ndata: after\n\n", then closes
"""
import argparse
import json
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

LOG_LOCK = threading.Lock()
COUNTERS = {}
COUNTERS_LOCK = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "KestroTestPeer/1"

    def log_message(self, fmt, *args):  # keep the test output quiet
        pass

    def _record(self, body):
        parts = urlsplit(self.path)
        entry = {
            "t": time.monotonic(),
            "method": self.command,
            "path": parts.path,
            "query": parts.query,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("latin-1"),
        }
        with LOG_LOCK:
            with open(self.server.log_path, "a", encoding="utf-8") as log:
                log.write(json.dumps(entry) + "\n")

    def _read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def _send(self, code, body=b"", headers=()):
        self.send_response(code)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()

    def _close_now(self):
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def _wait_for_client_to_leave(self, limit=30.0):
        self.connection.settimeout(limit)
        try:
            while self.connection.recv(1024):
                pass
        except OSError:
            pass
        self.close_connection = True

    def _dispatch(self):
        body = self._read_body()
        self._record(body)
        parts = urlsplit(self.path)
        query = {k: v[0] for k, v in parse_qs(parts.query, keep_blank_values=True).items()}
        path = parts.path

        if path == "/echo":
            self._send(200, ("ok:" + self.command).encode())
        elif path == "/status":
            headers = []
            if "retry_after" in query:
                headers.append(("Retry-After", query["retry_after"]))
            if "x_retry_in" in query:
                headers.append(("x-retry-in", query["x_retry_in"]))
            self._send(int(query.get("code", "200")), query.get("body", "").encode(), headers)
        elif path == "/drop":
            self._close_now()
        elif path == "/flaky":
            key = query.get("key", "")
            with COUNTERS_LOCK:
                seen = COUNTERS.get(key, 0)
                COUNTERS[key] = seen + 1
            if seen < int(query.get("fail", "0")):
                if query.get("mode") == "partial":
                    self.send_response(200)
                    if "x_retry_in" in query:
                        self.send_header("x-retry-in", query["x_retry_in"])
                    if "retry_after" in query:
                        self.send_header("Retry-After", query["retry_after"])
                    self.send_header("Content-Length", "100")
                    self.end_headers()
                    self.wfile.write(b"cut")
                    self.wfile.flush()
                self._close_now()
            else:
                self._send(200, b"ok")
        elif path == "/hang":
            self._wait_for_client_to_leave()
        elif path == "/big":
            self._send(200, b"x" * int(query.get("bytes", "0")))
        elif path == "/redirect":
            self._send(302, b"", [("Location", query.get("to", "/echo"))])
        elif path == "/sse":
            chunks = json.loads(query.get("chunks", "[]"))
            self.send_response(int(query.get("status", "200")))
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.flush()
            for chunk in chunks:
                self.wfile.write(chunk.encode("latin-1"))
                self.wfile.flush()
            if query.get("hold") == "1":
                self._wait_for_client_to_leave()
            self.close_connection = True
        elif path == "/sse-huge":
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(b"data: ")
            left = int(query.get("bytes", "0"))
            block = b"a" * 65536
            while left > 0:
                piece = block[: min(left, len(block))]
                self.wfile.write(piece)
                left -= len(piece)
            self.wfile.write(b"\n\ndata: after\n\n")
            self.wfile.flush()
            self.close_connection = True
        else:
            self._send(404, b"unknown path")

    do_GET = _dispatch
    do_POST = _dispatch
    do_PUT = _dispatch
    do_DELETE = _dispatch


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):  # clients that leave are expected
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()

    server = Server(("127.0.0.1", 0), Handler)
    server.log_path = args.log
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.minimum_version = ssl.TLSVersion.TLSv1_2
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print("PORT %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
