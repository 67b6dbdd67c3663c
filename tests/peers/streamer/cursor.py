"""The stand-in streamer's cursor images: version-4 cursor frames (36-byte
little-endian header: version, screen index, visibility bits, payload size,
then the DXGI-style shape information) carrying a 32x32 colour arrow, sent
once a second with its colour changing, over KUFP/UDP or KTFP/TCP(TLS).
"""
import select
import socket
import ssl
import struct
import time

from media import KufpSender, ktfp_header

SIZE = 32
SHAPE_COLOR = 2
INTERVAL = 1.0
MAX_CLIENT_MESSAGE = 2048
COLORS = [(0xFF, 0xFF, 0xFF), (0x00, 0xC0, 0xFF)]  # (red, green, blue) of each image in turn


def arrow(color):
    """BGRA rows of a filled triangle with its tip at the top left."""
    red, green, blue = color
    rows = []
    for y in range(SIZE):
        row = bytearray()
        for x in range(SIZE):
            inside = x <= y // 2 + y // 4 and y < SIZE - 4
            row += bytes([blue, green, red, 0xFF]) if inside else bytes(4)
        rows.append(bytes(row))
    return b"".join(rows)


def cursor_frame(color, screen=0, visible=True):
    """Bytes 0-7 hold the bit fields (version, screen index, visibility),
    8-11 the payload size, 12-35 the shape information."""
    payload = arrow(color)
    fields = 4 | (screen << 8) | ((1 if visible else 0) << 16)
    header = struct.pack("<QI", fields, len(payload)) + struct.pack("<IIIIii", SHAPE_COLOR, SIZE, SIZE, SIZE * 4, 0, 0)
    return header + payload


class CursorServer:
    def __init__(self, say, stop, key_source=lambda: "", tls=None):
        self.say = say
        self.stop = stop
        self.key_source = key_source
        self.tls = tls
        self.sent = 0

    def pump(self, send, read):
        fid = 0
        while not self.stop.is_set():
            send(cursor_frame(COLORS[fid % len(COLORS)]), fid)
            self.sent += 1
            self.say("SENT", self.sent)
            fid = (fid + 1) % 256
            end = time.monotonic() + INTERVAL
            while time.monotonic() < end and not self.stop.is_set():
                read(min(0.2, max(0.0, end - time.monotonic())))

    def serve_udp(self, sock):
        while not self.stop.is_set():
            if not select.select([sock], [], [], 0.2)[0]:
                continue
            _, peer = sock.recvfrom(MAX_CLIENT_MESSAGE)
            self.say("CONNECT udp")
            sender = KufpSender(sock, peer, self.key_source())

            def read(wait):
                if select.select([sock], [], [], wait)[0]:
                    sock.recvfrom(MAX_CLIENT_MESSAGE)
            self.pump(lambda body, fid: sender.send_frame(body, 1, fid, int(time.monotonic() * 1e6)), read)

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

                def send(body, fid):
                    conn.sendall(ktfp_header(1, fid, len(body), int(time.monotonic() * 1e6)) + body)

                def read(wait):
                    if select.select([conn], [], [], wait)[0] and not conn.recv(MAX_CLIENT_MESSAGE):
                        raise ConnectionResetError("client closed")
                self.pump(send, read)
            except (OSError, ssl.SSLError) as error:
                self.say("CLOSED", type(error).__name__)
            finally:
                conn.close()
