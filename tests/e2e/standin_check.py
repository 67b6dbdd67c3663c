#!/usr/bin/python3
"""Checks the stand-in streamer on its own, with a small client of its own
written from the wire formats: the control channel trusted through the
streamer's printed CA, registrations, sealed KUFP video checked frame by
frame against what the streamer says it sent, the Opus audio header and its
re-request, input records logged, and the scenario switches.

Usage: standin_check.py session|scenarios
"""
import hashlib
import os
import queue
import select
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", ".."))
STREAMER = os.path.join(SOURCE, "tests", "peers", "streamer", "streamer.py")
LIMIT = 30.0 * float(os.environ.get("KESTRO_TEST_TIMEOUT_MULTIPLIER", "1"))


def free_offset():
    """A port offset whose control, video, audio and input ports are free."""
    for _ in range(50):
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
        probe.close()
        offset = port - 7011
        if offset < 0 or offset + 7025 > 65535:
            continue
        try:
            held = []
            for base in (7011, 7021, 7022, 7023, 7024, 7025):
                for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
                    s = socket.socket(socket.AF_INET, kind)
                    held.append(s)
                    s.bind(("127.0.0.1", base + offset))
            return offset
        except OSError:
            continue
        finally:
            for s in held:
                s.close()
    raise RuntimeError("no free port range")


class StandIn:
    """The stand-in streamer as a child process; its lines go to a queue."""

    def __init__(self, work, *extra):
        self.offset = free_offset()
        self.lines = []
        self.queue = queue.Queue()
        self.process = subprocess.Popen(
            ["/usr/bin/python3", STREAMER, "--work", work, "--offset", str(self.offset), "--size", "320x240",
             "--fps", "30", "--seconds", "2"] + list(extra),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        threading.Thread(target=self.read, daemon=True).start()
        self.ca = self.wait("CA ").split(" ", 1)[1]
        self.wait("READY")
        sys.path.insert(0, work)
        from ctrlchanv2 import control_proto_pb2
        self.pb = control_proto_pb2

    def read(self):
        for line in self.process.stdout:
            self.queue.put(line.rstrip("\n"))
        self.queue.put(None)

    def wait(self, prefix, limit=LIMIT):
        """The next line (after those already taken) that starts with prefix."""
        end = time.monotonic() + limit
        while True:
            try:
                line = self.queue.get(timeout=max(0.0, end - time.monotonic()))
            except queue.Empty:
                raise AssertionError("no line %r within %.0f s; seen:\n%s" % (prefix, limit, "\n".join(self.lines)))
            if line is None:
                raise AssertionError("streamer ended before %r; seen:\n%s" % (prefix, "\n".join(self.lines)))
            self.lines.append(line)
            if line.startswith(prefix):
                return line

    def port(self, base):
        return base + self.offset

    def close(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class Control:
    def __init__(self, standin):
        self.pb = standin.pb
        context = ssl.create_default_context(cafile=standin.ca)
        raw = socket.create_connection(("127.0.0.1", standin.port(7011)), timeout=LIMIT)
        self.conn = context.wrap_socket(raw, server_hostname="localhost")
        self.next_id = 1
        self.buffer = b""

    def send(self, fill):
        m = self.pb.Message()
        m.id = self.next_id
        self.next_id += 1
        m.source.type = self.pb.Message.ZelnoComponent.RENDERER
        m.destination.type = self.pb.Message.ZelnoComponent.CAPTURE
        fill(m.request)
        body = m.SerializeToString()
        self.conn.sendall(struct.pack(">HH", 1, len(body)) + body)
        return m.id

    def receive(self, limit=LIMIT):
        self.conn.settimeout(limit)
        while True:
            if len(self.buffer) >= 4:
                size = struct.unpack(">H", self.buffer[2:4])[0]
                if len(self.buffer) >= 4 + size:
                    body, self.buffer = self.buffer[4:4 + size], self.buffer[4 + size:]
                    m = self.pb.Message()
                    m.ParseFromString(body)
                    return m
            data = self.conn.recv(65536)
            if not data:
                raise EOFError("control channel closed")
            self.buffer += data

    def ask(self, fill):
        msg_id = self.send(fill)
        while True:
            m = self.receive()
            if m.HasField("reply") and m.id == msg_id:
                return m.reply


def receive_exactly(sock, size):
    data = b""
    while len(data) < size:
        more = sock.recv(size - len(data))
        if not more:
            raise EOFError("closed after %d of %d bytes" % (len(data), size))
        data += more
    return data


def check(condition, text):
    if not condition:
        raise AssertionError(text)


def register(control, codec=0, encrypted=True):
    pb = control.pb

    def fill(r):
        v = r.registerSession.video
        v.sessionInfo.index = 0
        v.sessionInfo.streamingProtocol.protocolType = pb.RegisterSession.StreamingProtocol.SKUFP
        v.sessionInfo.streamingProtocol.networkType = pb.RegisterSession.StreamingProtocol.UDP
        v.sessionInfo.streamingProtocol.encrypted = encrypted
        v.codec = codec
        a = r.registerSession.audio
        a.sessionInfo.streamingProtocol.networkType = pb.RegisterSession.StreamingProtocol.UDP
        a.sampleRate = 48000
        a.bitsPerSample = 16
        a.codec = pb.RegisterSession.Audio.OPUS
        i = r.registerSession.input
        i.sessionInfo.streamingProtocol.networkType = pb.RegisterSession.StreamingProtocol.TCP
        c = r.registerSession.cursor
        c.sessionInfo.streamingProtocol.networkType = pb.RegisterSession.StreamingProtocol.TCP
        b = r.registerSession.clipboard
        b.sessionInfo.streamingProtocol.networkType = pb.RegisterSession.StreamingProtocol.TCP
    return control.ask(fill).registerSession


def handshake(control):
    pb = control.pb
    version = control.ask(lambda r: r.state.version.SetInParent())
    check(version.state.version.major > 0, "no version in %s" % version)
    auth = control.ask(lambda r: setattr(r.authentication, "permissions", 511))
    check(auth.authentication.status == pb.Reply.Authentication.VALID, "authentication %s" % auth)
    tx_key = os.urandom(32)

    def encryption(r):
        r.encryption.keyLength, r.encryption.nonceLength, r.encryption.tagLength = 32, 12, 16
        r.encryption.key = tx_key
    reply = control.ask(encryption)
    check(len(reply.encryption.key) == 32, "encryption reply without a 32-byte key")
    check(reply.encryption.key != tx_key, "the streamer's key is the client's own")
    return reply.encryption.key


class VideoClient:
    """Receives sealed KUFP video chunks and puts whole frames together."""

    def __init__(self, port, key):
        from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
        self.aead = ChaCha20Poly1305(key)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.connect(("127.0.0.1", port))
        self.sock.send(b"connect")
        self.partial = {}
        self.frames = []  # (frame id, frame type, payload after the media header)

    def chunk(self, datagram):
        flags, frame_id, number, last, _ = struct.unpack_from("<BBHHI", datagram)
        check(flags & 0x0F == 3, "sealed chunk header version %d" % (flags & 0x0F))
        sealed = datagram[11:]
        ct, nonce, tag = sealed[:-28], sealed[-28:-16], sealed[-16:]
        part = self.aead.decrypt(nonce, ct + tag, None)
        parts = self.partial.setdefault(frame_id, {})
        parts[number] = part
        if len(parts) == last + 1:
            body = b"".join(parts[n] for n in range(last + 1))
            del self.partial[frame_id]
            extensions = body[5] & 0x0F
            offset = 6
            for _ in range(extensions):
                offset += 3 + struct.unpack_from("<H", body, offset + 1)[0]
            self.frames.append((frame_id, flags >> 4, body[offset:]))

    def receive(self, count, limit=LIMIT):
        end = time.monotonic() + limit
        while len(self.frames) < count and time.monotonic() < end:
            if select.select([self.sock], [], [], 0.2)[0]:
                self.chunk(self.sock.recv(4096))
        return self.frames


def sent_frames(standin, count):
    """The streamer's own record of the first `count` frames: id -> sha256."""
    sent = []
    while len(sent) < count:
        words = standin.wait("video F ").split()
        sent.append((int(words[3]), words[4]))
    return sent


def check_session(work):
    standin = StandIn(work)
    try:
        control = Control(standin)
        key = handshake(control)
        granted = register(control)
        for kind, base in (("video", 7021), ("audio", 7022), ("input", 7023), ("cursor", 7024),
                           ("clipboard", 7025)):
            info = getattr(granted, kind).sessionInfo
            check(info.granted, "%s not granted" % kind)
            check(info.streamingProtocol.portOffset + standin.offset == standin.port(base), "%s port" % kind)
        check(granted.video.sessionInfo.streamingProtocol.encrypted, "the video grant lost its encryption")
        standin.wait("control granted video network=UDP encrypted=1")

        # Video: every frame arrives sealed with the streamer's key, whole,
        # and carries the access unit the streamer says it sent.
        video = VideoClient(standin.port(7021), key)
        frames = video.receive(30)
        check(len(frames) >= 30, "only %d video frames" % len(frames))
        sent = sent_frames(standin, 30)
        for (frame_id, frame_type, unit), (sent_id, digest) in zip(frames, sent):
            check(frame_id == sent_id, "frame id %d, sent %d" % (frame_id, sent_id))
            check(hashlib.sha256(unit).hexdigest() == digest, "frame %d differs from what was sent" % frame_id)
        check(frames[0][1] == 1, "the first frame is no key frame")
        # An IDR request makes the next frame a key frame.
        video.sock.send(b"\x64")
        standin.wait("video IDR -1")
        before = len(video.frames)
        video.receive(before + 3)
        check(any(t == 1 for _, t, _ in video.frames[before:before + 3]), "no key frame after the IDR request")

        # Audio: the Opus header first, data after, the header again on "G".
        audio = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        audio.connect(("127.0.0.1", standin.port(7022)))
        audio.settimeout(LIMIT)
        audio.send(bytes([1, 0, 0x47, 0x41, 0x70, 0, 0, 0]))
        first = audio.recv(4096)
        check(first[10] == 0x02 and len(first) == 10 + 5 + 266, "first audio frame is no Opus header")
        header = first[15:]
        check(struct.unpack_from("<HBBBHB", header) == (1, 1, 0, 16, 48000, 2), "Opus header %s" % header[:8].hex())
        check(audio.recv(4096)[10] == 0x12, "second audio frame is no data frame")
        audio.send(b"G")
        standin.wait("audio HEADER-REQUEST 1")
        for _ in range(100):
            if audio.recv(4096)[10] == 0x02:
                break
        else:
            raise AssertionError("no header after the request")

        # Input: the records a viewer sends appear in the streamer's log.
        keyboard = socket.create_connection(("127.0.0.1", standin.port(7023)), timeout=LIMIT)
        connect = bytes([2, 16]) + bytes(16) + b"\x30\x00" + bytes(4)
        key_down = bytes([2, 1, 0x41, 0x06]) + bytes(14) + b"\x30\x05" + struct.pack("<I", 7)
        move = bytes([2, 0]) + struct.pack("<iiII", 100, 200, 0, 0x8001) + b"\x00\x00" + bytes(4)
        keyboard.sendall(connect + key_down[:10])
        keyboard.sendall(key_down[10:] + move)
        standin.wait("input connect version=2")
        check(standin.wait("input key ") == "input key code=0x41 down=1 virtual=1 extended=0 seq=5", "key record")
        check(standin.wait("input mouse") == "input mouse-abs x=100 y=200 stream=0", "move record")
        keyboard.close()

        # Cursor: a KTFP frame holding a version-4 header and a colour image.
        pointer = socket.create_connection(("127.0.0.1", standin.port(7024)), timeout=LIMIT)
        pointer.sendall(b"connect")
        head = receive_exactly(pointer, 10)
        length = struct.unpack_from("<I", head, 2)[0]
        body = receive_exactly(pointer, length)
        fields, payload_size = struct.unpack_from("<QI", body)
        kind, width, height, pitch = struct.unpack_from("<IIII", body, 12)
        check(fields & 0x0F == 4 and (fields >> 16) & 1 == 1, "cursor header fields %x" % fields)
        check((kind, width, height, pitch) == (2, 32, 32, 128), "cursor shape %s" % ((kind, width, height, pitch),))
        check(payload_size == len(body) - 36 == 32 * 128, "cursor payload size %d" % payload_size)
        pointer.close()

        # Clipboard: messages logged, a request answered, an update on command.
        board = socket.create_connection(("127.0.0.1", standin.port(7025)), timeout=LIMIT)
        board.sendall(bytes(10) + struct.pack(">IHI", 2, 1, 0) + struct.pack(">IHI", 3, 1, 0))
        standin.wait("clipboard update format=1")
        standin.wait("clipboard request format=1")
        kind, fmt, length = struct.unpack(">IHI", receive_exactly(board, 10))
        check(kind == 4 and receive_exactly(board, length) == b"Kestro stand-in clipboard", "clipboard reply")
        board.sendall(struct.pack(">IHI", 4, 0, 5) + b"hello")
        check(standin.wait("clipboard text ") == "clipboard text length=5 'hello'", "clipboard text")
        standin.process.stdin.write("clipboard changed\n")
        standin.process.stdin.flush()
        check(struct.unpack(">IHI", receive_exactly(board, 10)) == (2, 1, 0), "no update after a change")
        board.close()
        print("session: ok")
    finally:
        standin.close()


def check_scenarios(work):
    # A refused codec gets a counter-offer; a never-answering streamer stays
    # silent; a notification and the stop come when asked.
    standin = StandIn(os.path.join(work, "a"), "--refuse-codec", "H265", "--notify-after", "0.5", "STOP",
                      "--stop-after", "2")
    try:
        control = Control(standin)
        handshake(control)
        granted = register(control, codec=1)
        check(not granted.video.sessionInfo.granted, "H265 granted")
        check(granted.video.sessionInfo.fallbackOffered, "no counter-offer")
        check(granted.video.codec == standin.pb.RegisterSession.Video.H264, "counter-offer is not H264")
        check(granted.audio.sessionInfo.granted, "audio refused with the codec")
        standin.wait("control refused codec=H265 offered=H264")
        VideoClient(standin.port(7021), b"\x00" * 32)  # its connect starts the scenario clock
        started = time.monotonic()
        while True:
            m = control.receive()
            if m.HasField("request") and m.request.HasField("notify"):
                check(m.request.notify.type == standin.pb.Request.Notify.STOP, "notification type")
                break
        try:
            while control.receive():
                pass
        except (EOFError, ConnectionError, ssl.SSLError):
            pass
        check(time.monotonic() - started < LIMIT, "the control channel stayed open")
        standin.wait("STOPPED")
        check(standin.process.wait(LIMIT) == 0, "the streamer's status after a stop")
    finally:
        standin.close()

    standin = StandIn(os.path.join(work, "b"), "--never-answer")
    try:
        control = Control(standin)
        control.send(lambda r: r.state.version.SetInParent())
        try:
            control.receive(limit=1.0)
            raise AssertionError("a never-answering streamer answered")
        except socket.timeout:
            pass
    finally:
        standin.close()

    # A lossy link: with a fifth of the datagrams dropped some frames stay
    # incomplete; the same seed drops the same datagrams each run.
    standin = StandIn(os.path.join(work, "c"), "--drop-share", "0.2", "--seed", "7")
    try:
        control = Control(standin)
        key = handshake(control)
        register(control)
        video = VideoClient(standin.port(7021), key)
        video.receive(20, limit=3.0)
        sent = sent_frames(standin, 20)
        received = {fid for fid, _, _ in video.frames}
        check(len([1 for fid, _ in sent if fid not in received]) > 0, "nothing lost on a lossy link")
        print("scenarios: ok")
    finally:
        standin.close()


def main():
    checks = {"session": check_session, "scenarios": check_scenarios}
    if len(sys.argv) != 2 or sys.argv[1] not in checks:
        print(__doc__, file=sys.stderr)
        return 2
    with tempfile.TemporaryDirectory(prefix="kestro-standin-") as work:
        checks[sys.argv[1]](work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
