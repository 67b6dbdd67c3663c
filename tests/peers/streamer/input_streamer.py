#!/usr/bin/python3
"""Input part of the stand-in streamer: the UDP input channel's far side.

Listens on UDP 127.0.0.1, prints "port <n>", and for every datagram decodes
the binary input records it holds (plain sessions only), written from the
record tables of the input protocol independently of the client's code:

  byte 0 version (0, 1, 2: records of 18, 20, 24 bytes), byte 1 kind,
  kind 0 mouse:   2-5 dx (i32), 6-9 dy (i32), 10-13 mouseData (u32),
                  14-17 dwFlags (u32)            (Windows MOUSEINPUT)
  kind 1 key:     2 code, 3 flags (1 extended, 2 down, 4 virtual key)
  kind 2 unicode: 2-5 code point (u32), 6 down
  kind 16 connect, kind 17 ping
  version 1, 2:   18 stream index, 19 sequence; version 2: 20-23 time (u32)

Each record not seen before (the UDP channel repeats discrete records) is
printed as "rec <json>". After the first connect record it answers with a
position record (version 1: x 100, y 200, sequence 1, stream 2) so that the
client stops repeating its connect record.
"""
import json
import socket
import struct
import sys

SIZES = {0: 18, 1: 20, 2: 24}


def decode(record):
    version, kind = record[0], record[1]
    out = {"version": version, "kind": kind}
    if kind == 0:
        dx, dy, data, flags = struct.unpack_from("<iiII", record, 2)
        out.update(dx=dx, dy=dy, data=data, flags=flags)
    elif kind == 1:
        out.update(code=record[2], flags=record[3])
    elif kind == 2:
        out.update(code=struct.unpack_from("<I", record, 2)[0], down=record[6])
    if version >= 1:
        out.update(stream=record[18], seq=record[19])
    if version == 2:
        out.update(time=struct.unpack_from("<I", record, 20)[0])
    return out


def main():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    print("port %d" % sock.getsockname()[1], flush=True)
    seen = set()
    answered = False
    while True:
        data, sender = sock.recvfrom(2048)
        at = 0
        while at < len(data):
            size = SIZES.get(data[at])
            if size is None or at + size > len(data):
                print("bad %s" % data[at:].hex(), flush=True)
                break
            record = bytes(data[at:at + size])
            at += size
            if record in seen:
                continue
            seen.add(record)
            decoded = decode(record)
            print("rec " + json.dumps(decoded, sort_keys=True), flush=True)
            if decoded["kind"] == 16 and not answered:
                answered = True
                sock.sendto(struct.pack("<BiiBB", 1, 100, 200, 1, 2), sender)


if __name__ == "__main__":
    sys.exit(main())
