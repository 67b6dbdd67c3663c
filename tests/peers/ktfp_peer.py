#!/usr/bin/python3
"""A streamer stand-in for the KTFP frame protocol over TCP or TLS.

Usage: ktfp_peer.py <scenario> --connect-length N [--chunk N] [--cert PEM --key PEM]

Listens on 127.0.0.1 (printing "PORT <port>"), accepts one client, reads its
connect message of N bytes (printing "CONNECT <hex>"), then plays a scenario:
  sizes  every frame size class (see FRAMES), with a ping and a skipped block
         after each, written --chunk bytes per send (1: one byte per send;
         bodies above 64 KiB go in pieces of at least 4 KiB)
  huge   a frame header announcing a body of 0xFFFFFFF0 bytes, then a few body
         bytes
then waits for the client to close, printing "CLOSED" and the number of ping
bytes (0x70) it received as "PINGS <n>". Stops when the client closes or its
standard input closes.
"""
import argparse
import select
import socket
import ssl
import struct
import sys

# (frame type, body length); the body of frame k is bytes (k + i) & 0xFF.
FRAMES = [(1, 0), (2, 1), (2, 9), (1, 10), (2, 1023), (2, 1024), (1, 1025), (2, 4095), (2, 65536),
          (1, 1 << 20), (2, 3)]


def header(first_byte, number, length, timestamp):
    return bytes([first_byte, number]) + struct.pack("<II", length, timestamp)


def sizes_stream(chunk):
    """The scenario as (bytes, piece size) segments. Bodies above 64 KiB go in
    pieces of at least 4 KiB so that one byte per send stays quick."""
    segments = []
    for number, (frame_type, length) in enumerate(FRAMES):
        body = bytes((number + i) & 0xFF for i in range(length))
        segments.append((header(frame_type << 4 | 2, number, length, 1000 + number), chunk))
        segments.append((body, chunk if length <= 65536 else max(chunk, 4096)))
        # A ping and a block without a frame between frames.
        segments.append((header(0x32, 0, 0, 0) + header(0x02, 0, 2, 0) + b"zz", chunk))
    return segments


def send_all(conn, data, chunk):
    for offset in range(0, len(data), chunk):
        conn.sendall(data[offset:offset + chunk])


def read_exact(conn, count):
    data = b""
    while len(data) < count:
        piece = conn.recv(count - len(data))
        if not piece:
            break
        data += piece
    return data


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("scenario", choices=["sizes", "huge"])
    parser.add_argument("--connect-length", type=int, required=True)
    parser.add_argument("--chunk", type=int, default=65536)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()

    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    print("PORT", server.getsockname()[1], flush=True)
    conn, _ = server.accept()
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        conn = context.wrap_socket(conn, server_side=True)

    connect = read_exact(conn, args.connect_length)
    print("CONNECT", connect.hex(), flush=True)

    if args.scenario == "sizes":
        for data, chunk in sizes_stream(args.chunk):
            send_all(conn, data, chunk)
    else:
        conn.sendall(header(0x12, 0, 0xFFFFFFF0, 0) + b"\x00" * 64)
    print("SENT", flush=True)

    pings = 0
    while True:
        ready, _, _ = select.select([conn, sys.stdin], [], [])
        if sys.stdin in ready and not sys.stdin.buffer.read1(4096):
            break
        if conn in ready:
            try:
                data = conn.recv(65536)
            except (ConnectionResetError, ssl.SSLError):
                data = b""
            if not data:
                print("CLOSED", flush=True)
                break
            pings += data.count(b"\x70")
    print("PINGS", pings, flush=True)


if __name__ == "__main__":
    main()
