#!/usr/bin/python3
"""Reference emulation prevention for the framing tests.

Prints one line per random buffer: the buffer, its escaped form (as an
encoder would write it) and its unescaped form (as a decoder would read it,
ending at any 00 00 01 or 00 00 02), all in hex. The buffers are rich in
zero bytes so that every escape case occurs.
Usage: emulation_reference.py SEED COUNT
"""
import random
import sys


def escape(data):
    out = bytearray()
    zeros = 0
    for b in data:
        if zeros == 2 and b <= 3:
            out.append(3)
            zeros = 0
        out.append(b)
        zeros = zeros + 1 if b == 0 else 0
    return bytes(out)


def unescape(data):
    out = bytearray()
    i = 0
    while i < len(data):
        if i + 2 < len(data) and data[i] == 0 and data[i + 1] == 0:
            if data[i + 2] == 3:
                out += b"\x00\x00"
                i += 3
                continue
            if data[i + 2] in (1, 2):
                break
        out.append(data[i])
        i += 1
    return bytes(out)


def main():
    rng = random.Random(int(sys.argv[1]))
    for _ in range(int(sys.argv[2])):
        n = rng.randrange(0, 64)
        data = bytes(rng.choice((0, 0, 0, 1, 2, 3, 4, 0x80, rng.randrange(256))) for _ in range(n))
        # "-" stands for an empty buffer so that every line has three fields.
        print(data.hex() or "-", escape(data).hex() or "-", unescape(data).hex() or "-")


if __name__ == "__main__":
    main()
