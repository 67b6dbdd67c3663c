#!/usr/bin/python3
"""The stand-in streamer's video part: serves an Annex B stream over KUFP
(UDP, plain or sealed with ChaCha20-Poly1305) or KTFP (TCP or TLS).

Usage: video_streamer.py --transport udp|tcp|tls --stream FILE [options]

The stream is split into frames at its access-unit delimiters; each frame is
sent with a version-2 media header (codec nibble --codec, an Influx extension
with the frame rate) behind the transport header. Frames whose access unit
holds a parameter set are key frames (type 1), the others P-frames (type 2).

Prints, one item per line:
  PORT <port>                    where the client connects (udp: sends)
  CONNECT <length>               the client's connect message arrived
  F <seq> <frame id> <sha256>    a frame's media payload, on its first send
  RG <frame id> <n>              a retransmission request (n 0: whole frame)
  IDR <req>                      an IDR request (protocol 1: req -1)
  GE <ms since start>            a feedback message
  DONE                           every frame was sent
Then waits until its standard input closes.

Faults (deterministic): --drop SEQ:CHUNK drops that chunk on its first send
(a request brings it); --lose SEQ drops every chunk of that frame, always;
--start N begins the stream at frame N (mid-stream, without a key frame).
An IDR request makes the next frame sent the next key frame of the file.
"""
import argparse
import hashlib
import os
import select
import socket
import ssl
import struct
import sys
import time

CHUNK_PAYLOAD = 1189


def split_units(data, hevc):
    starts = []
    i = 0
    n = len(data)
    while i + 4 < n:
        if data[i] == 0 and data[i + 1] == 0 and data[i + 2] == 1:
            header = data[i + 3]
            aud = ((header >> 1) & 0x3F) == 35 if hevc else (header & 0x1F) == 9
            if aud:
                starts.append(i - 1 if i > 0 and data[i - 1] == 0 else i)
            i += 3
        else:
            i += 1
    return [data[s : (starts[k + 1] if k + 1 < len(starts) else n)] for k, s in enumerate(starts)]


def is_key(unit, hevc):
    i = 0
    while i + 3 < len(unit):
        if unit[i] == 0 and unit[i + 1] == 0 and unit[i + 2] == 1:
            header = unit[i + 3]
            kind = (header >> 1) & 0x3F if hevc else header & 0x1F
            if (hevc and kind == 33) or (not hevc and kind == 7):
                return True
            i += 3
        else:
            i += 1
    return False


def media_header(codec, timestamp, rate):
    influx = struct.pack("<HHfBB", 0, 0, rate, 0, 0)
    return bytes([2 | (codec << 4)]) + struct.pack("<I", timestamp) + bytes([1]) + \
        bytes([0x11]) + struct.pack("<H", len(influx)) + influx


class Client:
    """What the client sent, from datagrams or a byte stream."""

    def __init__(self, start):
        self.start = start
        self.idr_requests = 0
        self.resend = []  # (frame id, [chunk numbers] or None)
        self.buffer = b""

    def message(self, data):
        if len(data) >= 6 and data[0:3] == b"rG\x01":
            frame_id = data[3]
            n = struct.unpack_from("<H", data, 4)[0]
            numbers = list(struct.unpack_from("<%dH" % n, data, 6)) if n else None
            print("RG", frame_id, n, flush=True)
            self.resend.append((frame_id, numbers))
        elif data[:3] == b"gE\x01":
            print("GE", int((time.monotonic() - self.start) * 1000), flush=True)
        elif data[:4] == b"\x69\x50\x00\x02" and len(data) >= 6:
            print("IDR", struct.unpack_from("<H", data, 4)[0], flush=True)
            self.idr_requests += 1
        elif data[:1] == b"\x64":
            print("IDR -1", flush=True)
            self.idr_requests += 1

    def stream(self, data):
        """Splits the TCP byte stream into the client's messages."""
        self.buffer += data
        sizes = {0x70: 1, 0x64: 1, 0x69: 6, 0x50: 3, 0x67: 15, 0x51: 27, 0x78: 3, 0x77: 3}
        while self.buffer:
            size = sizes.get(self.buffer[0], 1)
            if len(self.buffer) < size:
                return
            self.message(self.buffer[:size])
            self.buffer = self.buffer[size:]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--transport", default="udp")
    parser.add_argument("--stream", required=True)
    parser.add_argument("--codec", type=int, default=0)
    parser.add_argument("--fps", type=float, default=120.0)
    parser.add_argument("--key", default="")
    parser.add_argument("--cert", default="")
    parser.add_argument("--cert-key", default="")
    parser.add_argument("--drop", action="append", default=[])
    parser.add_argument("--lose", action="append", type=int, default=[])
    parser.add_argument("--start", type=int, default=0, help="index of the first frame sent (a P-frame: mid-stream)")
    args = parser.parse_args()

    hevc = args.codec == 1
    with open(args.stream, "rb") as f:
        units = split_units(f.read(), hevc)
    keys = [is_key(u, hevc) for u in units]
    drops = {tuple(int(x) for x in d.split(":")) for d in args.drop}
    start = time.monotonic()
    client = Client(start)

    if args.transport == "udp":
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind(("127.0.0.1", 0))
        print("PORT", sock.getsockname()[1], flush=True)
        connect, peer = sock.recvfrom(4096)
        print("CONNECT", len(connect), flush=True)
        sock.setblocking(False)
        aead = None
        if args.key:
            from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
            aead = ChaCha20Poly1305(bytes.fromhex(args.key))
        nonce = [int.from_bytes(os.urandom(8), "little")]
        sent = {}  # frame id -> datagrams of its last frame

        def seal(header, part):
            if not aead:
                return header + part
            nonce_bytes = nonce[0].to_bytes(12, "little")
            nonce[0] += 1
            sealed = aead.encrypt(nonce_bytes, part, None)
            return header + sealed[:-16] + nonce_bytes + sealed[-16:]

        def poll(wait):
            end = time.monotonic() + wait
            while True:
                left = end - time.monotonic()
                ready = select.select([sock], [], [], max(0.0, left))[0]
                if ready:
                    try:
                        data, _ = sock.recvfrom(4096)
                    except BlockingIOError:
                        continue
                    client.message(data)
                    for frame_id, numbers in client.resend:
                        datagrams = sent.get(frame_id, [])
                        for number, datagram in enumerate(datagrams):
                            if datagram is not None and (numbers is None or number in numbers):
                                sock.sendto(datagram, peer)
                    client.resend = []
                if left <= 0:
                    return

        seq = 0
        index = args.start
        handled = 0
        while index < len(units):
            if client.idr_requests > handled:
                handled = client.idr_requests
                following = [k for k in range(index, len(units)) if keys[k]]
                if not following:
                    break
                index = following[0]
            unit = units[index]
            body = media_header(args.codec, seq * 1000, args.fps) + unit
            parts = [body[i : i + CHUNK_PAYLOAD] for i in range(0, len(body), CHUNK_PAYLOAD)]
            frame_type = 1 if keys[index] else 2
            frame_id = seq % 256
            datagrams = []
            print("F", seq, frame_id, hashlib.sha256(unit).hexdigest(), flush=True)
            for number, part in enumerate(parts):
                header = struct.pack("<BBHHI", (3 if aead else 2) | (frame_type << 4), frame_id, number,
                                     len(parts) - 1, int((time.monotonic() - start) * 1e6) & 0xFFFFFFFF)
                if aead:
                    header += b"\x01"
                datagram = seal(header, part)
                if seq in args.lose:
                    datagrams.append(None)
                    continue
                datagrams.append(datagram)
                if (seq, number) in drops:
                    continue
                sock.sendto(datagram, peer)
            sent[frame_id] = datagrams
            seq += 1
            index += 1
            poll(1.0 / args.fps)
        print("DONE", flush=True)
        while True:
            poll(0.05)
            if select.select([sys.stdin], [], [], 0)[0] and not sys.stdin.buffer.read1(1):
                return 0

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print("PORT", listener.getsockname()[1], flush=True)
    conn, _ = listener.accept()
    if args.transport == "tls":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.cert_key)
        try:
            conn = context.wrap_socket(conn, server_side=True)
        except (ssl.SSLError, OSError) as error:
            print("TLSFAIL", type(error).__name__, flush=True)
            return 0
    conn.settimeout(10)
    first = conn.recv(4096)
    print("CONNECT", len(first), flush=True)
    conn.setblocking(False)

    def poll_tcp(wait):
        end = time.monotonic() + wait
        while True:
            left = end - time.monotonic()
            ready = select.select([conn], [], [], max(0.0, left))[0]
            if ready:
                try:
                    data = conn.recv(4096)
                except (BlockingIOError, ssl.SSLWantReadError):
                    data = None
                if data == b"":
                    return False
                if data:
                    client.stream(data)
            if left <= 0:
                return True

    seq = 0
    index = args.start
    handled = 0
    while index < len(units):
        if client.idr_requests > handled:
            handled = client.idr_requests
            following = [k for k in range(index, len(units)) if keys[k]]
            if not following:
                break
            index = following[0]
        unit = units[index]
        body = media_header(args.codec, seq * 1000, args.fps) + unit
        frame_type = 1 if keys[index] else 2
        print("F", seq, seq % 256, hashlib.sha256(unit).hexdigest(), flush=True)
        if seq not in args.lose:
            header = struct.pack("<BBII", 2 | (frame_type << 4), seq % 256, len(body),
                                 int((time.monotonic() - start) * 1e6) & 0xFFFFFFFF)
            conn.setblocking(True)
            conn.sendall(header + body)
            conn.setblocking(False)
        seq += 1
        index += 1
        if not poll_tcp(1.0 / args.fps):
            break
    print("DONE", flush=True)
    while poll_tcp(0.05):
        if select.select([sys.stdin], [], [], 0)[0] and not sys.stdin.buffer.read1(1):
            break
    return 0


if __name__ == "__main__":
    sys.exit(main())
