#!/usr/bin/python3
"""HTTPS capture server standing in for the services the client posts to (the
log collector, the crash-report service).

Usage: https_capture_peer.py --folder DIR [--status N] [--reply TEXT]

Makes the test CA of tls_test_ca.py in DIR (DIR/ca.pem is the CA the client
must trust), binds 127.0.0.1 on a free port, prints "PORT <n>" on its first
output line, and answers every POST with the given status (200 by default)
and the reply text as a JSON body ("{}" by default). Each request is
appended, before it is answered, as one JSON line to DIR/requests.jsonl:
{"method", "path", "headers": {...}, "body", "parts": [{"name", "filename",
"text"}]}, the parts being those of a multipart/form-data body (empty
otherwise). Ends when its standard input closes.
"""
import argparse
import json
import os
import ssl
import sys
import threading
from email.parser import BytesParser
from email.policy import HTTP
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tls_test_ca import make_test_ca  # noqa: E402

LOCK = threading.Lock()


def read_body(handler):
    if handler.headers.get("Transfer-Encoding", "").lower() == "chunked":
        body = b""
        while True:
            size = int(handler.rfile.readline().strip().split(b";")[0], 16)
            if size == 0:
                handler.rfile.readline()
                return body
            body += handler.rfile.read(size)
            handler.rfile.readline()
    return handler.rfile.read(int(handler.headers.get("Content-Length", "0")))


def parse_parts(content_type, body):
    if not content_type.startswith("multipart/"):
        return []
    message = BytesParser(policy=HTTP).parsebytes(
        b"Content-Type: " + content_type.encode() + b"\r\n\r\n" + body)
    parts = []
    if not message.is_multipart():
        return parts
    for part in message.iter_parts():
        payload = part.get_payload(decode=True) or b""
        parts.append({"name": part.get_param("name", header="content-disposition"),
                      "filename": part.get_filename(),
                      "text": payload.decode("utf-8", "replace")})
    return parts


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--folder", required=True)
    parser.add_argument("--status", type=int, default=200)
    parser.add_argument("--reply", default="{}")
    args = parser.parse_args()
    make_test_ca(args.folder)
    log_path = os.path.join(args.folder, "requests.jsonl")
    reply = args.reply.encode()

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *unused):
            pass

        def do_POST(self):
            body = read_body(self)
            content_type = self.headers.get("Content-Type", "")
            entry = {"method": "POST", "path": self.path, "headers": dict(self.headers.items()),
                     "body": body.decode("utf-8", "replace"), "parts": parse_parts(content_type, body)}
            with LOCK, open(log_path, "a") as log:
                log.write(json.dumps(entry) + "\n")
            self.send_response(args.status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(os.path.join(args.folder, "server.pem"), os.path.join(args.folder, "server.key"))
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("PORT %d" % server.server_address[1], flush=True)
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
