#!/usr/bin/python3
"""Clipboard stand-in streamer for the clipboard channel tests.

Listens on 127.0.0.1 (TLS when --cert and --key are given), prints
"port <n>", serves one connection: reads the client's messages and prints
each as "recv <hex>" (10-byte big-endian header, then the payload), and
plays one scenario after the client's Connect message:

  messages     Connect, Flush, Update 13, Request 7, ReplyText "hello"
  big-text     a ReplyText of 1,048,566 bytes (byte i = i % 251) written one
               byte at a time
  huge-header  a ReplyText header announcing 0xFFFFFFFF bytes, then 4 MiB
               of zeros; prints "closed" when the client ends the connection
  broken       a header whose first byte is 1, then a zero-filled text of
               the size of a valid ReplyText; prints "closed" likewise

It then keeps reading until the client closes or --messages client
messages (Connect included) were printed, and prints "done".
"""
import argparse
import socket
import ssl
import struct
import sys

MAX_TEXT = 1048566


def header(kind, fmt=0, length=0):
    return struct.pack(">IHI", kind, fmt, length)


def pattern(length):
    block = bytes(i % 251 for i in range(251))
    repeats, rest = divmod(length, 251)
    return block * repeats + block[:rest]


def read_exactly(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_message(conn):
    head = read_exactly(conn, 10)
    if head is None:
        return None
    length = struct.unpack(">I", head[6:10])[0]
    body = read_exactly(conn, length) if length else b""
    if body is None:
        return None
    return head + body


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def send_until_closed(conn, data):
    try:
        view = memoryview(data)
        while view:
            sent = conn.send(view[:65536])
            view = view[sent:]
        # The client closes on a broken stream; wait for it.
        while conn.recv(65536):
            pass
    except (ConnectionError, OSError):
        pass
    say("closed")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scenario", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--messages", type=int, default=1)
    args = parser.parse_args()

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    say("port %d" % listener.getsockname()[1])
    conn, _ = listener.accept()
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        conn = context.wrap_socket(conn, server_side=True)

    first = read_message(conn)
    if first is None:
        say("done")
        return
    say("recv " + first.hex())
    seen = 1

    if args.scenario == "messages":
        conn.sendall(header(0) + header(1) + header(2, 13) + header(3, 7) + header(4, 0, 5) + b"hello")
    elif args.scenario == "big-text":
        data = header(4, 0, MAX_TEXT) + pattern(MAX_TEXT)
        for i in range(len(data)):
            conn.sendall(data[i:i + 1])
    elif args.scenario == "huge-header":
        send_until_closed(conn, header(4, 0, 0xFFFFFFFF) + bytes(4 * 1024 * 1024))
        say("done")
        return
    elif args.scenario == "broken":
        send_until_closed(conn, b"\x01" + header(4, 0, 16)[1:] + bytes(16) + header(1))
        say("done")
        return

    while seen < args.messages:
        message = read_message(conn)
        if message is None:
            break
        say("recv " + message.hex())
        seen += 1
    say("done")


if __name__ == "__main__":
    main()
