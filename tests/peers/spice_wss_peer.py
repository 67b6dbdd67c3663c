#!/usr/bin/python3
"""A SPICE server over TLS WebSockets, for the SPICE channel tests: enough of
the link stage (a 1024-bit RSA key, OAEP-SHA-1 tickets checked against
--password), the main channel (init, ping, channel list with usbredir ids 3
and 1 and a display channel) and usbredir channels (ping, one data message,
data printed). Written from the protocol with the standard library and
python3-cryptography; it speaks WebSocket itself.

  spice_wss_peer.py --cert C --key K --password P
      Prints "port <n>", then one line per event: "ticket-ok <type>",
      "ticket-bad <type>", "pong <name>", "list-request", "data <id> <text>"
      (line feeds as \\n),
      "closed <name>".
"""
import argparse
import base64
import hashlib
import socket
import ssl
import struct
import sys
import threading

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa

KEY = rsa.generate_private_key(public_exponent=65537, key_size=1024)
PUBLIC_DER = KEY.public_key().public_bytes(serialization.Encoding.DER,
                                           serialization.PublicFormat.SubjectPublicKeyInfo)
LOCK = threading.Lock()


def out(line):
    with LOCK:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def handshake(conn):
    request = b""
    while b"\r\n\r\n" not in request:
        chunk = conn.recv(4096)
        if not chunk:
            raise EOFError
        request += chunk
    key = ""
    for line in request.decode("latin-1").split("\r\n"):
        if line.lower().startswith("sec-websocket-key:"):
            key = line.split(":", 1)[1].strip()
    accept = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())
    conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")


def read_message(conn):
    while True:
        first, second = read_exact(conn, 2)
        opcode, length = first & 0x0F, second & 0x7F
        if length == 126:
            length = struct.unpack(">H", read_exact(conn, 2))[0]
        elif length == 127:
            length = struct.unpack(">Q", read_exact(conn, 8))[0]
        mask = read_exact(conn, 4) if second & 0x80 else b"\0\0\0\0"
        payload = bytes(b ^ mask[i % 4] for i, b in enumerate(read_exact(conn, length)))
        if opcode == 8:
            raise EOFError
        if opcode == 2:
            return payload


def send_message(conn, payload):
    length = len(payload)
    if length < 126:
        head = struct.pack(">BB", 0x82, length)
    elif length < 65536:
        head = struct.pack(">BBH", 0x82, 126, length)
    else:
        head = struct.pack(">BBQ", 0x82, 127, length)
    conn.sendall(head + payload)


def header(serial, kind, size):
    return struct.pack("<QHII", serial, kind, size, 0)


def read_spice(conn, buffered):
    """One SPICE data message (full header) from the client."""
    while len(buffered[0]) < 18:
        buffered[0] += read_message(conn)
    serial, kind, size, _ = struct.unpack("<QHII", buffered[0][:18])
    while len(buffered[0]) < 18 + size:
        buffered[0] += read_message(conn)
    body = buffered[0][18:18 + size]
    buffered[0] = buffered[0][18 + size:]
    return serial, kind, body


def serve(conn, password):
    name = "?"
    try:
        handshake(conn)
        link = read_message(conn)
        connection_id, channel_type, channel_id = struct.unpack_from("<IBB", link, 16)
        name = "main" if channel_type == 1 else "usbredir:%d" % channel_id
        reply = struct.pack("<I", 0) + PUBLIC_DER + struct.pack("<IIII", 1, 0, 178, 3)
        send_message(conn, struct.pack("<IIII", 0x51444552, 2, 2, len(reply)) + reply)
        mechanism = read_message(conn)
        ticket = read_message(conn) if len(mechanism) == 4 else mechanism
        try:
            text = KEY.decrypt(ticket, padding.OAEP(padding.MGF1(hashes.SHA1()), hashes.SHA1(), None)).decode()
        except ValueError:
            text = None
        if text != password:
            out("ticket-bad %d" % channel_type)
            send_message(conn, struct.pack("<I", 7))
            read_message(conn)  # until the client goes
            return
        out("ticket-ok %d" % channel_type)
        buffered = [b""]
        if channel_type == 1:
            init = struct.pack("<I", 0x1234) + bytes(28)
            send_message(conn, struct.pack("<I", 0) + header(1, 103, 32) + init)
            send_message(conn, header(2, 4, 12) + struct.pack("<IQ", 9, 1000))
            while True:
                serial, kind, body = read_spice(conn, buffered)
                if kind == 3:
                    out("pong main")
                elif kind == 104:
                    out("list-request")
                    send_message(conn, header(3, 104, 10) + struct.pack("<I", 3) + bytes([9, 3, 2, 0, 9, 1]))
        else:
            send_message(conn, struct.pack("<I", 0) + header(1, 4, 12) + struct.pack("<IQ", 5, 2000))
            while True:
                serial, kind, body = read_spice(conn, buffered)
                if kind == 3:
                    out("pong %s conn=%d" % (name, connection_id))
                    send_message(conn, header(2, 101, 13) + b"hello-from-vm")
                elif kind == 101:
                    out("data %d %s" % (channel_id, body.decode("latin-1").replace("\n", "\\n")))
    except (EOFError, OSError, ssl.SSLError):
        pass
    finally:
        out("closed %s" % name)
        conn.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--password", default="")
    args = parser.parse_args()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    out("port %d" % listener.getsockname()[1])
    while True:
        raw, _ = listener.accept()
        try:
            conn = context.wrap_socket(raw, server_side=True)
        except (ssl.SSLError, OSError):
            raw.close()
            continue
        threading.Thread(target=serve, args=(conn, args.password), daemon=True).start()


if __name__ == "__main__":
    main()
