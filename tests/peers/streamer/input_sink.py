"""The stand-in streamer's input sink: takes the viewer's binary input
records (versions 0, 1, 2: 18, 20 or 24 bytes, little-endian) over TCP, TLS
or UDP, and logs each one as a line a test can match, e.g.

  key code=0x41 down=1 virtual=1 extended=0 seq=3
  unicode code=0x41 down=1 seq=4
  mouse-abs x=100 y=200 stream=0
  mouse-rel dx=5 dy=-3
  button left down=1 x=10 y=20 stream=0 seq=0
  wheel vertical amount=120 seq=1
  connect / ping

Over UDP the viewer repeats its recent discrete records in every datagram;
a record seen before (same bytes: same sequence and time) is logged once.
"""
import collections
import select
import socket
import ssl
import struct

RECORD_SIZES = {0: 18, 1: 20, 2: 24}
# Records remembered to drop UDP repeats: the viewer's repeat window holds 10.
SEEN_LIMIT = 256
MAX_DATAGRAM = 2048
# Bytes of a TCP stream held while a record is incomplete.
MAX_PENDING = 4096

BUTTONS = {0x0002: ("left", 1), 0x0004: ("left", 0), 0x0008: ("right", 1), 0x0010: ("right", 0),
           0x0020: ("middle", 1), 0x0040: ("middle", 0), 0x0080: ("x", 1), 0x0100: ("x", 0)}


def describe(record):
    """One record as a line, or None when it is not one."""
    version = record[0]
    size = RECORD_SIZES.get(version)
    if size is None or len(record) < size:
        return None
    kind = record[1]
    seq = record[19] if version >= 1 else 0
    stream = record[18] if version >= 1 else 0
    if kind == 16:
        return "connect version=%d" % version
    if kind == 17:
        return "ping"
    if kind == 1:
        code, flags = record[2], record[3]
        return "key code=0x%02x down=%d virtual=%d extended=%d seq=%d" % (
            code, 1 if flags & 2 else 0, 1 if flags & 4 else 0, flags & 1, seq)
    if kind == 2:
        code = struct.unpack_from("<I", record, 2)[0]
        return "unicode code=0x%x down=%d seq=%d" % (code, record[6], seq)
    if kind == 0:
        dx, dy, data, flags = struct.unpack_from("<iiII", record, 2)
        if flags == 0x8001:
            return "mouse-abs x=%d y=%d stream=%d" % (dx, dy, stream)
        if flags == 0x0001:
            return "mouse-rel dx=%d dy=%d" % (dx, dy)
        if flags == 0x0800:
            return "wheel vertical amount=%d seq=%d" % (struct.unpack("<i", struct.pack("<I", data))[0], seq)
        if flags == 0x1000:
            return "wheel horizontal amount=%d seq=%d" % (struct.unpack("<i", struct.pack("<I", data))[0], seq)
        name, down = BUTTONS.get(flags & 0x7FFF, ("none", 0))
        if name == "x":
            name = "x%d" % data
        return "button %s down=%d x=%d y=%d stream=%d seq=%d" % (name, down, dx, dy, stream, seq)
    return "unknown kind=%d" % kind


def split_records(data):
    """Cuts bytes into whole records; returns (records, the rest)."""
    records = []
    while data:
        size = RECORD_SIZES.get(data[0])
        if size is None:
            return records, None  # not a record stream: the caller drops it
        if len(data) < size:
            break
        records.append(data[:size])
        data = data[size:]
    return records, data


class InputSink:
    def __init__(self, say, stop, tls=None):
        self.say = say
        self.stop = stop
        self.tls = tls
        self.seen = collections.OrderedDict()
        self.count = 0

    def record(self, record, dedupe):
        if dedupe:
            if record in self.seen:
                return
            self.seen[record] = True
            if len(self.seen) > SEEN_LIMIT:
                self.seen.popitem(last=False)
        line = describe(record)
        if line is not None:
            self.count += 1
            self.say(line)

    def serve_udp(self, sock):
        while not self.stop.is_set():
            if not select.select([sock], [], [], 0.2)[0]:
                continue
            data, _ = sock.recvfrom(MAX_DATAGRAM)
            records, _ = split_records(data)
            for record in records:
                self.record(record, dedupe=True)

    def serve_tcp(self, listener):
        while not self.stop.is_set():
            if not select.select([listener], [], [], 0.2)[0]:
                continue
            conn, _ = listener.accept()
            try:
                if self.tls and conn.recv(1, socket.MSG_PEEK) == b"\x16":
                    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
                    context.load_cert_chain(*self.tls)
                    conn = context.wrap_socket(conn, server_side=True)
                self.say("CONNECT tcp")
                pending = b""
                while not self.stop.is_set():
                    buffered = isinstance(conn, ssl.SSLSocket) and conn.pending()
                    if not buffered and not select.select([conn], [], [], 0.2)[0]:
                        continue
                    data = conn.recv(MAX_DATAGRAM)
                    if not data:
                        break
                    records, pending = split_records(pending + data)
                    for record in records:
                        self.record(record, dedupe=False)
                    if pending is None or len(pending) > MAX_PENDING:
                        self.say("BAD-STREAM")
                        break
            except (OSError, ssl.SSLError) as error:
                self.say("CLOSED", type(error).__name__)
            finally:
                conn.close()
