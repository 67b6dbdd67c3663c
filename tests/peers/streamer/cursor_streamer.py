#!/usr/bin/python3
"""Cursor part of the stand-in streamer: serves one KTFP cursor stream.

Listens on TCP 127.0.0.1, prints "port <n>", accepts one client, reads its
one-byte connect message, then sends --count random cursor shapes of each
kind (monochrome, colour, masked colour; seeded by --seed) as version-4
cursor frames in KTFP I-frames. For every shape it prints the image the
client must show, computed here from the cursor conversion rules:

  "expect <visible 0/1> <hex of the 32-bit ARGB words, little-endian>"

then waits until the client closes the connection.
"""
import argparse
import random
import socket
import struct
import sys

BLACK = 0xFF000000
WHITE = 0xFFFFFFFF


def ktfp_frame(number, body):
    return struct.pack("<BBII", 2 | (1 << 4), number & 0xFF, len(body), 0) + body


def cursor_body(kind, width, height, pitch, payload, screen=0):
    word = 4 | (screen << 8) | (1 << 16)
    header = struct.pack("<QI", word, len(payload)) + struct.pack("<IIIIii", kind, width, height, pitch, 1, 2)
    return header + payload


def monochrome(width, height, pitch, payload):
    pixels = [0] * (width * height)
    and_mask = payload[: height * pitch]
    xor_mask = payload[height * pitch:]

    def bit(mask, x, y):
        return (mask[y * pitch + x // 8] >> (7 - x % 8)) & 1

    def mark(x, y):
        if pixels[y * width + x] == 0:
            pixels[y * width + x] = WHITE

    for y in range(height):
        for x in range(width):
            a, c = bit(and_mask, x, y), bit(xor_mask, x, y)
            if a == 1 and c == 0:
                continue
            pixels[y * width + x] = WHITE if (a == 0 and c == 1) else BLACK
            if y >= 2:
                mark(x, y - 1)
            elif y + 1 < height:
                mark(x, y + 1)
            if x >= 2:
                mark(x - 1, y)
            elif x + 1 < width:
                mark(x + 1, y)
    return pixels if any(p >> 24 for p in pixels) else []


def words(payload, height, pitch):
    return list(struct.unpack("<%dI" % (height * pitch // 4), payload[: height * pitch]))


def colour(width, height, pitch, payload):
    pixels = words(payload, height, pitch)
    for r in range(height):
        start = r * pitch // 4
        if any(p >> 24 for p in pixels[start:start + width]):
            return pixels
    return []


def masked(width, height, pitch, payload):
    pixels = words(payload, height, pitch)
    visible = 0
    for r in range(height):
        start = r * pitch // 4
        for i in range(start, start + width):
            v = pixels[i]
            if v < 0x01000000:
                v |= 0xFF000000
            elif v & 0xFFFFFF == 0xFFFFFF:
                v = BLACK
            else:
                v = 0
            pixels[i] = v
            visible += 1 if v >> 24 else 0
    return pixels if visible else []


def shapes(rng, count):
    for _ in range(count):
        width, height = rng.randint(1, 40), rng.randint(1, 40)
        pitch = (width + 7) // 8 + rng.randint(0, 2)
        # Sparse masks so that every pixel case shows up.
        payload = bytes(rng.choice([0x00, 0xFF, rng.randrange(256)]) for _ in range(2 * height * pitch))
        yield 1, width, height, pitch, payload, monochrome(width, height, pitch, payload)
    for kind, convert in ((2, colour), (4, masked)):
        for _ in range(count):
            width, height = rng.randint(1, 40), rng.randint(1, 40)
            pitch = 4 * width + 4 * rng.randint(0, 2)
            choices = [0, 0xFF000000, 0x00FFFFFF, 0x01FFFFFF, 0x80123456]
            data = [rng.choice(choices + [rng.randrange(1 << 32)]) for _ in range(height * pitch // 4)]
            payload = struct.pack("<%dI" % len(data), *data)
            yield kind, width, height, pitch, payload, convert(width, height, pitch, payload)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--count", type=int, default=20)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print("port %d" % listener.getsockname()[1], flush=True)
    conn, _ = listener.accept()
    conn.recv(1)
    rng = random.Random(args.seed)
    out = b""
    for number, (kind, width, height, pitch, payload, expected) in enumerate(shapes(rng, args.count)):
        out += ktfp_frame(number, cursor_body(kind, width, height, pitch, payload))
        hexed = "".join(struct.pack("<I", p).hex() for p in expected)
        print("expect %d %s" % (1 if expected else 0, hexed or "-"), flush=True)
    conn.sendall(out)
    try:
        while conn.recv(4096):
            pass
    except OSError:
        pass


if __name__ == "__main__":
    sys.exit(main())
