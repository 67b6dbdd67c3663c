"""The stand-in streamer's clipboard: 10-byte big-endian headers (type u32,
format u16, length u32) over TCP or TLS. Every message received is logged;
a request is answered with the VM's text; `announce` tells the client that
the VM's clipboard changed (an update with the text format).
"""
import select
import socket
import ssl
import struct
import threading

CONNECT, FLUSH, UPDATE, REQUEST, REPLY_TEXT = range(5)
NAMES = {CONNECT: "connect", FLUSH: "flush", UPDATE: "update", REQUEST: "request", REPLY_TEXT: "text"}
TEXT_FORMAT = 1
# The largest message the viewer sends: 1 MiB with its header.
MAX_MESSAGE = 1 << 20
# Characters of a received text shown in the log.
SHOWN_TEXT = 200


def message(kind, fmt=0, payload=b""):
    return struct.pack(">IHI", kind, fmt, len(payload)) + payload


class ClipboardServer:
    def __init__(self, say, stop, tls=None, text="Kestro stand-in clipboard"):
        self.say = say
        self.stop = stop
        self.tls = tls
        self.text = text.encode()
        self.lock = threading.Lock()
        self.conn = None

    def announce(self, text=None):
        """The VM's clipboard changed: tell the connected client."""
        with self.lock:
            if text is not None:
                self.text = text.encode()
            if self.conn is not None:
                self.conn.sendall(message(UPDATE, TEXT_FORMAT))

    def handle(self, kind, fmt, payload):
        if kind == REPLY_TEXT:
            self.say("text length=%d %r" % (len(payload), payload[:SHOWN_TEXT].decode("utf-8", "replace")))
        else:
            self.say("%s format=%d" % (NAMES.get(kind, "type-%d" % kind), fmt))
        if kind == REQUEST:
            with self.lock:
                self.conn.sendall(message(REPLY_TEXT, 0, self.text))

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
                with self.lock:
                    self.conn = conn
                self.say("CONNECT tcp")
                buffer = b""
                while not self.stop.is_set():
                    buffered = isinstance(conn, ssl.SSLSocket) and conn.pending()
                    if not buffered and not select.select([conn], [], [], 0.2)[0]:
                        continue
                    data = conn.recv(65536)
                    if not data:
                        break
                    buffer += data
                    while len(buffer) >= 10:
                        kind, fmt, length = struct.unpack_from(">IHI", buffer)
                        if kind > 0xFFFF or length > MAX_MESSAGE - 10:
                            self.say("BAD-MESSAGE", buffer[:10].hex())
                            raise ConnectionAbortedError("unparsable clipboard stream")
                        if len(buffer) < 10 + length:
                            break
                        payload, buffer = buffer[10:10 + length], buffer[10 + length:]
                        self.handle(kind, fmt, payload)
            except (OSError, ssl.SSLError) as error:
                self.say("CLOSED", type(error).__name__)
            finally:
                with self.lock:
                    self.conn = None
                conn.close()
