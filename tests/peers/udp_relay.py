#!/usr/bin/python3
"""A UDP relay on 127.0.0.1 that can lose datagrams on purpose.

Usage: udp_relay.py <target port> [--drop-client N] [--drop-server N]
                    [--seed S] [--loss P] [--reorder P] [--duplicate P]

Forwards datagrams between the first client that writes to it and
127.0.0.1:<target port>. Drops the first N datagrams from the client and the
first N from the server. With a seed, every later datagram (both ways) is lost
with probability P (--loss), held back until the next one of its direction
(--reorder), or sent twice (--duplicate), so a run can be repeated exactly. Prints "PORT <port>" once listening, "DROPPED client"
or "DROPPED server" for each lost datagram. Stops when its standard input
closes.
"""
import argparse
import random
import select
import socket
import sys


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("target", type=int)
    parser.add_argument("--drop-client", type=int, default=0)
    parser.add_argument("--drop-server", type=int, default=0)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--loss", type=float, default=0.0)
    parser.add_argument("--reorder", type=float, default=0.0)
    parser.add_argument("--duplicate", type=float, default=0.0)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    held = {"client": None, "server": None}

    def forward(direction, data, send):
        """Applies the seeded faults to one datagram, then sends what is left."""
        if rng.random() < args.loss:
            return
        if held[direction] is None and rng.random() < args.reorder:
            held[direction] = data
            return
        send(data)
        if rng.random() < args.duplicate:
            send(data)
        if held[direction] is not None:
            late, held[direction] = held[direction], None
            send(late)

    front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    front.bind(("127.0.0.1", 0))
    back = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    back.connect(("127.0.0.1", args.target))
    print("PORT", front.getsockname()[1], flush=True)

    client = None
    drop = {"client": args.drop_client, "server": args.drop_server}
    while True:
        ready, _, _ = select.select([front, back, sys.stdin], [], [])
        if sys.stdin in ready and not sys.stdin.buffer.read1(4096):
            return
        if front in ready:
            data, client = front.recvfrom(65536)
            if drop["client"] > 0:
                drop["client"] -= 1
                print("DROPPED client", flush=True)
            else:
                forward("client", data, back.send)
        if back in ready:
            try:
                data = back.recv(65536)
            except ConnectionRefusedError:
                continue
            if drop["server"] > 0:
                drop["server"] -= 1
                print("DROPPED server", flush=True)
            elif client is not None:
                forward("server", data, lambda d: front.sendto(d, client))


if __name__ == "__main__":
    main()
