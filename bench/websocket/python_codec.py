#!/usr/bin/python3
"""Python websockets' frame codec on the messages of bench_websocket, for scale.

Prints the throughput of masked encode and of decode + unmask at 100 bytes and
64 KiB (Debian python3-websockets).
"""
import time

from websockets.frames import Frame, Opcode
from websockets.streams import StreamReader


def encode_rate(size, rounds):
    frame = Frame(Opcode.BINARY, b"\xa5" * size)
    start = time.perf_counter()
    for _ in range(rounds):
        frame.serialize(mask=True)
    return size * rounds / (time.perf_counter() - start)


def decode_rate(size, rounds):
    data = Frame(Opcode.BINARY, b"\xa5" * size).serialize(mask=True)
    start = time.perf_counter()
    for _ in range(rounds):
        reader = StreamReader()
        reader.feed_data(data)
        parser = Frame.parse(reader.read_exact, mask=True)
        try:
            next(parser)
        except StopIteration:
            pass
    return size * rounds / (time.perf_counter() - start)


for size, rounds in ((100, 200000), (65536, 5000)):
    print("python websockets %6d B: encode %8.1f MB/s, decode %8.1f MB/s"
          % (size, encode_rate(size, rounds) / 1e6, decode_rate(size, rounds) / 1e6))
