"""The stand-in streamer's sound: a sine tone encoded to Opus by ffmpeg, sent
as audio frames (5-byte header: version 2 and kind, timestamp) over KUFP/UDP
or KTFP/TCP(TLS). The first frame is the 266-byte Opus codec header; a
one-byte request "G" from the client sends it again.
"""
import select
import socket
import ssl
import struct
import subprocess
import time

from media import KufpSender, ktfp_header

KIND_HEADER = 0
KIND_DATA = 1
SAMPLE_RATE = 48000
CHANNELS = 2
FRAME_MS = 20
# A header request is one byte; anything else the client sends on the audio
# channel (pings, feedback) is read and counted, never kept.
MAX_CLIENT_MESSAGE = 2048


def opus_packets(ffmpeg, seconds, frequency):
    """Opus packets of a stereo sine tone, taken out of ffmpeg's Ogg stream."""
    data = subprocess.run(
        [ffmpeg, "-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi", "-i",
         "sine=frequency=%d:sample_rate=%d:duration=%d" % (frequency, SAMPLE_RATE, seconds), "-ac", str(CHANNELS),
         "-c:a", "libopus", "-b:a", "96k", "-frame_duration", str(FRAME_MS), "-f", "ogg", "-"],
        check=True, stdout=subprocess.PIPE).stdout
    packets = []
    partial = b""
    offset = 0
    while offset + 27 <= len(data) and data[offset:offset + 4] == b"OggS":
        segments = data[offset + 26]
        table = data[offset + 27:offset + 27 + segments]
        body = offset + 27 + segments
        for size in table:
            partial += data[body:body + size]
            body += size
            if size < 255:
                packets.append(partial)
                partial = b""
        offset = body
    # The first two packets are the Ogg stream's own OpusHead and OpusTags.
    return [p for p in packets if not p.startswith(b"OpusHead") and not p.startswith(b"OpusTags")]


def codec_header():
    """Version 1, Opus, signed 16-bit, 48 kHz stereo: one coupled stream."""
    mapping = bytes([0, 1]) + bytes(254)
    return struct.pack("<HBBBHB", 1, 1, 0, 16, SAMPLE_RATE, CHANNELS) + bytes([1, 1]) + mapping


def audio_body(kind, timestamp, payload):
    return bytes([2 | (kind << 4)]) + struct.pack("<I", timestamp & 0xFFFFFFFF) + payload


class AudioServer:
    """Serves one audio client after another on a UDP socket and a TCP
    listener of the same port, until `stop` is set."""

    def __init__(self, packets, say, stop, key_source=lambda: "", tls=None):
        self.packets = packets
        self.say = say
        self.stop = stop
        self.key_source = key_source
        self.tls = tls  # (cert, key) for clients that open TLS
        self.sent = 0
        self.header_requests = 0

    def frames(self):
        """(kind, timestamp, payload) forever: the header, then the tone."""
        yield KIND_HEADER, 0, codec_header()
        timestamp = 0
        while True:
            for packet in self.packets:
                timestamp += SAMPLE_RATE * FRAME_MS // 1000
                yield KIND_DATA, timestamp, packet

    def serve_udp(self, sock):
        while not self.stop.is_set():
            ready = select.select([sock], [], [], 0.2)[0]
            if not ready:
                continue
            _, peer = sock.recvfrom(MAX_CLIENT_MESSAGE)
            self.say("CONNECT udp")
            sender = KufpSender(sock, peer, self.key_source())
            self.pump(lambda body, fid: sender.send_frame(body, 1, fid, int(time.monotonic() * 1e6)),
                      lambda: self.read_udp(sock))

    def read_udp(self, sock):
        while select.select([sock], [], [], 0)[0]:
            data, _ = sock.recvfrom(MAX_CLIENT_MESSAGE)
            if data == b"G":
                self.header_requests += 1
                self.say("HEADER-REQUEST", self.header_requests)
                return True
        return False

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
                conn.settimeout(10)
                conn.recv(MAX_CLIENT_MESSAGE)
                self.say("CONNECT tcp")
                conn.setblocking(False)

                def send(body, fid):
                    conn.setblocking(True)
                    conn.sendall(ktfp_header(1, fid, len(body), int(time.monotonic() * 1e6)) + body)
                    conn.setblocking(False)

                def read():
                    if not select.select([conn], [], [], 0)[0]:
                        return False
                    try:
                        data = conn.recv(MAX_CLIENT_MESSAGE)
                    except (BlockingIOError, ssl.SSLWantReadError):
                        return False
                    if not data:
                        raise ConnectionResetError("client closed")
                    if b"G" in data:
                        self.header_requests += 1
                        self.say("HEADER-REQUEST", self.header_requests)
                        return True
                    return False

                self.pump(send, read)
            except (OSError, ssl.SSLError) as error:
                self.say("CLOSED", type(error).__name__)
            finally:
                conn.close()

    def pump(self, send, read):
        """Sends the frames at their own pace; a header request starts over."""
        frames = self.frames()
        fid = 0
        paced = 0
        start = time.monotonic()
        while not self.stop.is_set():
            kind, timestamp, payload = next(frames)
            send(audio_body(kind, timestamp, payload), fid)
            fid = (fid + 1) % 256
            self.sent += 1
            if kind == KIND_HEADER:
                self.say("HEADER")
                continue
            if self.sent % 500 == 0:
                self.say("SENT", self.sent)
            paced += 1
            due = start + paced * FRAME_MS / 1000.0
            while time.monotonic() < due:
                if read():
                    frames = self.frames()
                    break
                time.sleep(min(0.005, max(0.0, due - time.monotonic())))
