#!/usr/bin/python3
"""The stand-in streamer's microphone part: receives the client's audio-in
messages over UDP or TCP and checks them.

Usage: microphone_receiver.py --transport udp|tcp [--key HEX] [--ogg FILE]

Messages (byte 0 the version, byte 1 the type): 0 audio data, 1 ping,
2 format. Version 2 payloads are sealed with ChaCha20-Poly1305 under --key
(the client's transmit key): ciphertext, 12-byte nonce, 16-byte tag; the
header is not authenticated. Over TCP messages follow each other in the
stream: formats and pings have known sizes; a data message is taken to run
to the end of what one read returned.

Prints, one item per line:
  PORT <port>                          where the client sends (udp) or connects (tcp)
  FORMAT <version> <codec type> <hex of the first 16 header bytes>
  DATA <version> <seq> <counter> <payload length>
  PING <version>
  BAD <reason>                         a payload that does not open, a sequence gap
When its standard input closes: writes the Opus packets as an Ogg Opus file
(RFC 7845) to --ogg, prints "OGG <packets>", and exits.
"""
import argparse
import select
import socket
import struct
import sys


def ogg_crc(data):
    crc = 0
    for b in data:
        crc ^= b << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7) if crc & 0x80000000 else (crc << 1)
            crc &= 0xFFFFFFFF
    return crc


def ogg_page(serial, sequence, granule, header_type, packets):
    segments = []
    for packet in packets:
        n = len(packet)
        segments += [255] * (n // 255) + [n % 255]
    header = struct.pack("<4sBBqIIIB", b"OggS", 0, header_type, granule, serial, sequence, 0, len(segments))
    page = bytearray(header + bytes(segments) + b"".join(packets))
    struct.pack_into("<I", page, 22, ogg_crc(page))
    return bytes(page)


def write_ogg(path, channels, packets, frame_samples=960):
    serial = 0x4B455354
    head = struct.pack("<8sBBHIhB", b"OpusHead", 1, channels, 312, 48000, 0, 0)
    tags = struct.pack("<8sI", b"OpusTags", 6) + b"kestro" + struct.pack("<I", 0)
    pages = [ogg_page(serial, 0, 0, 2, [head]), ogg_page(serial, 1, 0, 0, [tags])]
    granule = 0
    for i, packet in enumerate(packets):
        granule += frame_samples
        last = i == len(packets) - 1
        pages.append(ogg_page(serial, i + 2, granule, 4 if last else 0, [packet]))
    with open(path, "wb") as f:
        f.write(b"".join(pages))


class Receiver:
    def __init__(self, key):
        self.aead = None
        if key:
            from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
            self.aead = ChaCha20Poly1305(bytes.fromhex(key))
        self.channels = 2
        self.opus = True
        self.packets = []
        self.last_seq = None

    def open(self, sealed):
        if not self.aead:
            return sealed
        if len(sealed) < 28:
            print("BAD short sealed payload", len(sealed), flush=True)
            return None
        body, nonce, tag = sealed[:-28], sealed[-28:-16], sealed[-16:]
        try:
            return self.aead.decrypt(nonce, body + tag, None)
        except Exception:
            print("BAD payload does not open", flush=True)
            return None

    def message(self, data):
        if len(data) < 2:
            return
        version, kind = data[0], data[1]
        if kind == 1:
            print("PING", version, flush=True)
        elif kind == 2:
            if version == 0:
                print("FORMAT 0 - -", flush=True)
                return
            offset = 8 if version == 2 else 7
            header = data[offset:] if version != 2 else self.open(data[offset:])
            if header is None:
                return
            self.opus = data[3] == 1
            if self.opus and len(header) >= 8:
                self.channels = header[7]
            print("FORMAT", version, data[3], header[:16].hex(), flush=True)
        elif kind == 0:
            seq = data[2]
            counter = struct.unpack_from("<I", data, 3)[0]
            offset = 8 if version == 2 else 7
            payload = data[offset:] if version != 2 else self.open(data[offset:])
            if payload is None:
                return
            if self.last_seq is not None and seq != (self.last_seq + 1) % 256:
                print("BAD sequence gap", self.last_seq, seq, flush=True)
            self.last_seq = seq
            if self.opus:
                self.packets.append(payload)
            print("DATA", version, seq, counter, len(payload), flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--transport", default="udp")
    parser.add_argument("--key", default="")
    parser.add_argument("--ogg", default="")
    args = parser.parse_args()
    receiver = Receiver(args.key)

    if args.transport == "udp":
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind(("127.0.0.1", 0))
        print("PORT", sock.getsockname()[1], flush=True)
        sources = [sock, sys.stdin]
        while True:
            ready = select.select(sources, [], [], 1.0)[0]
            if sock in ready:
                data, _ = sock.recvfrom(4096)
                receiver.message(data)
            if sys.stdin in ready and not sys.stdin.buffer.read1(1):
                break
    else:
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        print("PORT", listener.getsockname()[1], flush=True)
        conn, _ = listener.accept()
        buffer = b""
        while True:
            ready = select.select([conn, sys.stdin], [], [], 1.0)[0]
            if conn in ready:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                buffer += chunk
                # Format messages have a known size; a data message runs to
                # the next message header the client writes (version 1, type
                # 0 or 2), which the test keeps unambiguous by sending PCM
                # only over UDP.
                while len(buffer) >= 7:
                    version, kind = buffer[0], buffer[1]
                    if kind == 2:
                        size = 7 if version == 0 else (8 if version == 2 else 7) + 1350
                    elif kind == 1:
                        size = 7
                    else:
                        size = len(buffer)
                    if len(buffer) < size:
                        break
                    receiver.message(buffer[:size])
                    buffer = buffer[size:]
            if sys.stdin in ready and not sys.stdin.buffer.read1(1):
                break
    if args.ogg:
        write_ogg(args.ogg, receiver.channels, receiver.packets)
    print("OGG", len(receiver.packets), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
