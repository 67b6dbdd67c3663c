#!/usr/bin/python3
"""The stand-in streamer's audio part: serves the VM's sound over KTFP (TCP)
or KUFP (UDP, plain or sealed with ChaCha20-Poly1305 under --key).

Usage: audio_streamer.py --transport tcp|udp --codec pcm|opus [options]

pcm: a stereo 48 kHz 16-bit sine of --freq Hz, --seconds long, in blocks of
960 frames after the 16-byte PCM header. opus: the packets of the Ogg Opus
file --ogg (as ffmpeg writes it), one Data frame each, after the 266-byte
codec header made from its OpusHead.

Frames are paced 20 ms apart (--pace 0: as fast as possible), never in a
burst after a delay. Prints, one item
per line:
  PORT <port>          where the client connects (udp: sends)
  CONNECT <length>     the client's connect message arrived
  HEADER               the codec header was sent (again after each request)
  REQ                  the client asked for the header (0x47)
  DONE <frames>        every Data frame was sent
Then waits until its standard input closes (or the client goes).
"""
import argparse
import math
import select
import socket
import struct
import sys
import time

CHUNK_PAYLOAD = 1189
FRAMES_PER_BLOCK = 960


def audio_body(kind, timestamp, payload):
    return bytes([2 | (kind << 4)]) + struct.pack("<I", timestamp & 0xFFFFFFFF) + payload


def pcm_stream(freq, seconds):
    header = struct.pack("<HHIIHH", 1, 2, 48000, 48000 * 4, 4, 16)
    total = int(48000 * seconds)
    blocks = []
    for start in range(0, total, FRAMES_PER_BLOCK):
        samples = []
        for i in range(start, min(total, start + FRAMES_PER_BLOCK)):
            v = int(round(12000 * math.sin(2 * math.pi * freq * i / 48000)))
            samples += [v, -v]
        blocks.append(struct.pack("<%dh" % len(samples), *samples))
    return header, blocks


def ogg_packets(path):
    """The packets of an Ogg file, in order (one logical stream)."""
    with open(path, "rb") as f:
        data = f.read()
    packets, current, pos = [], b"", 0
    while pos + 27 <= len(data) and data[pos:pos + 4] == b"OggS":
        count = data[pos + 26]
        table = data[pos + 27:pos + 27 + count]
        pos += 27 + count
        for lace in table:
            current += data[pos:pos + lace]
            pos += lace
            if lace < 255:
                packets.append(current)
                current = b""
    return packets


def opus_stream(path):
    packets = ogg_packets(path)
    head = packets[0]
    assert head[:8] == b"OpusHead", "not an Ogg Opus file"
    channels = head[9]
    family = head[18]
    if family == 0:
        streams, coupled = 1, 1 if channels == 2 else 0
        mapping = bytes(range(channels))
    else:
        streams, coupled = head[19], head[20]
        mapping = head[21:21 + channels]
    header = struct.pack("<HBBBHB", 1, 1, 0, 16, 48000, channels) + bytes([streams, coupled]) + \
        mapping + bytes(256 - len(mapping))
    return header, packets[2:]


class Client:
    def __init__(self):
        self.requests = 0

    def bytes_in(self, data):
        for b in data:
            if b == 0x47:
                print("REQ", flush=True)
                self.requests += 1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--transport", default="tcp")
    parser.add_argument("--codec", default="pcm")
    parser.add_argument("--ogg", default="")
    parser.add_argument("--freq", type=float, default=440.0)
    parser.add_argument("--seconds", type=float, default=1.0)
    parser.add_argument("--pace", type=float, default=0.02)
    parser.add_argument("--key", default="", help="seal UDP chunks with ChaCha20-Poly1305 under this hex key")
    args = parser.parse_args()

    if args.codec == "pcm":
        header, blocks = pcm_stream(args.freq, args.seconds)
    else:
        header, blocks = opus_stream(args.ogg)
    client = Client()
    start = time.monotonic()

    if args.transport == "udp":
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind(("127.0.0.1", 0))
        print("PORT", sock.getsockname()[1], flush=True)
        connect, peer = sock.recvfrom(4096)
        print("CONNECT", len(connect), flush=True)
        sock.setblocking(False)
        frame_id = [0]
        aead = None
        if args.key:
            from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
            aead = ChaCha20Poly1305(bytes.fromhex(args.key))
        nonce = [1]

        def seal(part):
            # Ciphertext, then the 12-byte nonce, then the tag.
            nonce_bytes = nonce[0].to_bytes(12, "little")
            nonce[0] += 1
            sealed = aead.encrypt(nonce_bytes, part, None)
            return sealed[:-16] + nonce_bytes + sealed[-16:]

        def send(kind, payload, timestamp):
            body = audio_body(kind, timestamp, payload)
            parts = [body[i:i + CHUNK_PAYLOAD] for i in range(0, len(body), CHUNK_PAYLOAD)]
            for number, part in enumerate(parts):
                header = struct.pack("<BBHHI", (3 if aead else 2) | (1 << 4), frame_id[0] % 256, number,
                                     len(parts) - 1, int((time.monotonic() - start) * 1e6) & 0xFFFFFFFF)
                if aead:
                    header += b"\x01"
                sock.sendto(header + (seal(part) if aead else part), peer)
            frame_id[0] += 1

        def poll(wait):
            ready = select.select([sock], [], [], wait)[0]
            if ready:
                try:
                    data, _ = sock.recvfrom(4096)
                    if data == b"\x47":
                        client.bytes_in(data)
                except BlockingIOError:
                    pass
            return True
    else:
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        print("PORT", listener.getsockname()[1], flush=True)
        conn, _ = listener.accept()
        conn.settimeout(10)
        print("CONNECT", len(conn.recv(4096)), flush=True)
        conn.setblocking(False)
        number = [0]

        def send(kind, payload, timestamp):
            body = audio_body(kind, timestamp, payload)
            conn.sendall(bytes([1 << 4 | 2, number[0] % 256]) +
                         struct.pack("<II", len(body), int((time.monotonic() - start) * 1e6) & 0xFFFFFFFF) + body)
            number[0] += 1

        def poll(wait):
            ready = select.select([conn], [], [], wait)[0]
            if ready:
                try:
                    data = conn.recv(4096)
                except BlockingIOError:
                    return True
                if data == b"":
                    return False
                client.bytes_in(data)
            return True

    send(0, header, 0)
    print("HEADER", flush=True)
    handled = 0
    alive = True
    for index, block in enumerate(blocks):
        if client.requests > handled:
            handled = client.requests
            send(0, header, index * 20)
            print("HEADER", flush=True)
        send(1, block, index * 20)
        # Paced from the last send, never catching up in a burst: a late
        # streamer does not overflow the client's buffer.
        due = time.monotonic() + args.pace
        while alive:
            left = due - time.monotonic()
            alive = poll(max(0.0, left))
            if left <= 0:
                break
        if not alive:
            break
    print("DONE", len(blocks), flush=True)
    while alive:
        alive = poll(0.05)
        if select.select([sys.stdin], [], [], 0)[0] and not sys.stdin.buffer.read1(1):
            return 0
    print("CLOSED", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
