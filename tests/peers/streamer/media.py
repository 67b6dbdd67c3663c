"""Media framing shared by the stand-in streamer's video and audio parts:
Annex B access units, the version-2 media header, KUFP chunks (plain or
sealed with ChaCha20-Poly1305), KTFP frames, the client's feedback messages,
and the test switches that spoil a share of the datagrams.
"""
import os
import random
import struct
import time

CHUNK_PAYLOAD = 1189


def split_units(data, hevc):
    """Cuts an Annex B stream at its access-unit delimiters."""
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
    """An access unit that carries a sequence parameter set starts a GOP."""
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


def leb128(data, offset):
    value = 0
    for i in range(8):
        if offset + i >= len(data):
            raise ValueError("truncated size")
        byte = data[offset + i]
        value |= (byte & 0x7F) << (7 * i)
        if not byte & 0x80:
            return value, offset + i + 1
    raise ValueError("size too long")


def split_temporal_units(data):
    """Cuts a low-overhead AV1 OBU stream at its temporal delimiters; a unit
    that holds a sequence header (type 1) is a key frame."""
    units, keys = [], []
    offset = 0
    while offset < len(data):
        header = data[offset]
        kind = (header >> 3) & 0xF
        start = offset
        offset += 2 if header & 0x04 else 1
        if not header & 0x02:
            raise ValueError("OBU without a size field")
        size, offset = leb128(data, offset)
        offset += size
        if kind == 2 or not units:
            units.append(bytearray())
            keys.append(False)
        units[-1] += data[start:offset]
        if kind == 1:
            keys[-1] = True
    return [bytes(u) for u in units], keys


def media_header(codec, timestamp, rate):
    """Version-2 video header with an Influx extension holding the rate."""
    influx = struct.pack("<HHfBB", 0, 0, rate, 0, 0)
    return bytes([2 | (codec << 4)]) + struct.pack("<I", timestamp) + bytes([1]) + \
        bytes([0x11]) + struct.pack("<H", len(influx)) + influx


def ktfp_header(frame_type, frame_id, length, timestamp_us):
    return struct.pack("<BBII", 2 | (frame_type << 4), frame_id, length, timestamp_us & 0xFFFFFFFF)


class Client:
    """What a video client sent, from datagrams or a byte stream."""

    def __init__(self, start, say=print):
        self.start = start
        self.say = say
        self.idr_requests = 0
        self.resend = []  # (frame id, [chunk numbers] or None)
        self.buffer = b""

    def message(self, data):
        if len(data) >= 6 and data[0:3] == b"rG\x01":
            frame_id = data[3]
            n = struct.unpack_from("<H", data, 4)[0]
            numbers = list(struct.unpack_from("<%dH" % n, data, 6)) if n and len(data) >= 6 + 2 * n else None
            self.say("RG", frame_id, n)
            self.resend.append((frame_id, numbers))
        elif data[:3] == b"gE\x01":
            self.say("GE", int((time.monotonic() - self.start) * 1000))
        elif data[:4] == b"\x69\x50\x00\x02" and len(data) >= 6:
            self.say("IDR", struct.unpack_from("<H", data, 4)[0])
            self.idr_requests += 1
        elif data[:1] == b"\x64":
            self.say("IDR -1")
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


class LinkFaults:
    """Spoils a share of the datagrams, deterministically from a seed:
    dropped, held back behind the next one (reordered), or sent twice."""

    def __init__(self, drop=0.0, reorder=0.0, duplicate=0.0, seed=1):
        self.drop = drop
        self.reorder = reorder
        self.duplicate = duplicate
        self.rng = random.Random(seed)
        self.held = None
        self.counts = {"dropped": 0, "reordered": 0, "duplicated": 0}

    def active(self):
        return self.drop > 0 or self.reorder > 0 or self.duplicate > 0

    def send(self, sock, datagram, peer):
        roll = self.rng.random()
        if roll < self.drop:
            self.counts["dropped"] += 1
            return
        if roll < self.drop + self.reorder and self.held is None:
            self.counts["reordered"] += 1
            self.held = datagram
            return
        sock.sendto(datagram, peer)
        if roll < self.drop + self.reorder + self.duplicate:
            self.counts["duplicated"] += 1
            sock.sendto(datagram, peer)
        if self.held is not None:
            sock.sendto(self.held, peer)
            self.held = None


class KufpSender:
    """Cuts frame bodies into KUFP chunks, seals them when a key is set, and
    keeps each frame id's datagrams for retransmission requests."""

    def __init__(self, sock, peer, key_hex="", faults=None):
        self.sock = sock
        self.peer = peer
        self.aead = None
        if key_hex:
            from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
            self.aead = ChaCha20Poly1305(bytes.fromhex(key_hex))
        self.nonce = int.from_bytes(os.urandom(8), "little")
        self.faults = faults or LinkFaults()
        self.sent = {}  # frame id -> datagrams of its last frame (None: lost for good)

    def seal(self, header, part):
        if not self.aead:
            return header + part
        nonce_bytes = self.nonce.to_bytes(12, "little")
        self.nonce += 1
        sealed = self.aead.encrypt(nonce_bytes, part, None)
        return header + sealed[:-16] + nonce_bytes + sealed[-16:]

    def datagrams(self, body, frame_type, frame_id, timestamp_us):
        parts = [body[i : i + CHUNK_PAYLOAD] for i in range(0, len(body), CHUNK_PAYLOAD)] or [b""]
        out = []
        for number, part in enumerate(parts):
            header = struct.pack("<BBHHI", (3 if self.aead else 2) | (frame_type << 4), frame_id, number,
                                 len(parts) - 1, timestamp_us & 0xFFFFFFFF)
            if self.aead:
                header += b"\x01"
            out.append(self.seal(header, part))
        return out

    def send_frame(self, body, frame_type, frame_id, timestamp_us, lose=False, drops=()):
        """Sends one frame; `lose` keeps every chunk back for good, `drops`
        holds chunk numbers kept back on this first send only."""
        datagrams = self.datagrams(body, frame_type, frame_id, timestamp_us)
        kept = []
        for number, datagram in enumerate(datagrams):
            if lose:
                kept.append(None)
                continue
            kept.append(datagram)
            if number in drops:
                continue
            self.faults.send(self.sock, datagram, self.peer)
        self.sent[frame_id] = kept

    def resend(self, requests):
        for frame_id, numbers in requests:
            for number, datagram in enumerate(self.sent.get(frame_id, [])):
                if datagram is not None and (numbers is None or number in numbers):
                    self.sock.sendto(datagram, self.peer)
