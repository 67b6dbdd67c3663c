#!/usr/bin/python3
"""UDP test peer for the datagram transport.

Binds one address, prints the port it got on standard output, and answers
every datagram until it is killed:

  b"empty"        an empty datagram
  b"size:N"       a datagram of N bytes (byte i is i % 251)
  anything else   the same datagram back
"""
import argparse
import socket
import sys


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    args = parser.parse_args()
    family = socket.AF_INET6 if ":" in args.host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_DGRAM)
    sock.bind((args.host, 0))
    print(sock.getsockname()[1], flush=True)
    while True:
        data, sender = sock.recvfrom(65536)
        if data == b"empty":
            sock.sendto(b"", sender)
        elif data.startswith(b"size:"):
            length = int(data[5:])
            sock.sendto(bytes(i % 251 for i in range(length)), sender)
        else:
            sock.sendto(data, sender)


if __name__ == "__main__":
    sys.exit(main())
