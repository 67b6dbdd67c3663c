#!/usr/bin/python3
"""TCP test peer for the socket transports.

Listens on one address (so on one address family only), prints the port it
got on standard output, then serves connections one after the other until it
is killed:

  digest  reads exactly --length bytes, answers the hex SHA-256 of them and a
          newline, and closes the connection
  send    sends --length bytes of a fixed pattern (byte i is i % 251) and
          closes the connection
"""
import argparse
import hashlib
import socket
import sys


def pattern(length):
    block = bytes(i % 251 for i in range(251))
    repeats, rest = divmod(length, 251)
    return block * repeats + block[:rest]


def serve_digest(connection, length):
    digest = hashlib.sha256()
    remaining = length
    while remaining > 0:
        chunk = connection.recv(min(remaining, 1 << 16))
        if not chunk:
            break
        digest.update(chunk)
        remaining -= len(chunk)
    connection.sendall((digest.hexdigest() + "\n").encode())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--mode", choices=["digest", "send"], default="digest")
    parser.add_argument("--length", type=int, default=0)
    args = parser.parse_args()

    family = socket.AF_INET6 if ":" in args.host else socket.AF_INET
    listener = socket.socket(family, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if family == socket.AF_INET6:
        listener.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    listener.bind((args.host, 0))
    listener.listen(8)
    print(listener.getsockname()[1], flush=True)

    while True:
        connection, _ = listener.accept()
        with connection:
            if args.mode == "digest":
                serve_digest(connection, args.length)
            else:
                connection.sendall(pattern(args.length))


if __name__ == "__main__":
    sys.exit(main())
