#!/usr/bin/python3
"""Plays the browser helper on the link the viewer passes as fd 3.

The first argument picks the behaviour:
  hello-exit N   says hello, waits for the browser request, exits with N
  never-hello    stays silent until the link ends
  hostile KIND   says hello, waits for the browser request, then sends one
                 hostile thing: "too-long"
                 (length 0xFFFFFFFF), "deep" (17 nested lists), "kind"
                 (unknown frame kind), "truncated" (a frame cut short, then
                 the end), "burst" (100000 page messages), "unknown-command"
"""
import os
import struct
import sys


def text(value):
    raw = value.encode()
    return struct.pack("<I", len(raw)) + raw


def message(name, main=True, origin="", args=b"\x00\x00\x00\x00"):
    return text(name) + (b"\x01" if main else b"\x00") + text(origin) + args


def frame(kind, payload):
    return struct.pack("<IB", len(payload), kind) + payload


def write_all(fd, data):
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def read_frame(fd):
    head = b""
    while len(head) < 5:
        chunk = os.read(fd, 5 - len(head))
        if not chunk:
            return None
        head += chunk
    length, kind = struct.unpack("<IB", head)
    body = b""
    while len(body) < length:
        chunk = os.read(fd, length - len(body))
        if not chunk:
            return None
        body += chunk
    name_length = struct.unpack("<I", body[:4])[0]
    return kind, body[4:4 + name_length].decode()


def main():
    fd = 3
    mode = sys.argv[1]
    if mode == "never-hello":
        while os.read(fd, 4096):
            pass
        return 0
    write_all(fd, frame(2, message("hello")))
    while True:
        got = read_frame(fd)
        if got is None:
            return 0
        if got[1] == "createBrowser":
            break
    if mode == "hello-exit":
        return int(sys.argv[2])
    kind = sys.argv[2]
    origin = sys.argv[3] if len(sys.argv) > 3 else ""
    if kind == "too-long":
        write_all(fd, struct.pack("<IB", 0xFFFFFFFF, 1))
    elif kind == "deep":
        args = struct.pack("<I", 1) + (b"\x08" + struct.pack("<I", 1)) * 16 + b"\x01"
        write_all(fd, frame(1, message("shutdown", True, origin, args)))
    elif kind == "kind":
        write_all(fd, frame(9, message("shutdown")))
    elif kind == "truncated":
        write_all(fd, frame(1, message("shutdown", True, origin))[:-2])
        return 0
    elif kind == "burst":
        one = frame(1, message("fetchGlobalState", True, origin))
        write_all(fd, one * 100000)
    elif kind == "unknown-command":
        write_all(fd, frame(1, message("rmRf", True, origin)))
    # Stay until the viewer ends the link.
    try:
        while os.read(fd, 65536):
            pass
    except OSError:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
