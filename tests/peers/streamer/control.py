"""The stand-in streamer's control port: TLS, 4-byte framed ControlProto
envelopes (00 01, body length big-endian, body). `Peer` answers every request
the viewer makes and sends notifications on command; `serve_forever` accepts
one connection after another. Used by streamer.py and by the control-channel
tests' entry point streamer_control_peer.py.
"""

import socket
import ssl
import struct
import sys
import threading


def load(module_dir):
    """The Python module protoc made from the control schema in MODULE_DIR."""
    sys.path.insert(0, module_dir)
    from ctrlchanv2 import control_proto_pb2  # noqa: E402
    return control_proto_pb2


def out(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


class Peer:
    def __init__(self, pb, token):
        self.pb = pb
        self.token = token
        self.lock = threading.Lock()
        self.conn = None
        self.reply_mode = "normal"
        self.write_mode = "whole"
        self.burst = False
        self.grant = True
        self.version = (4, 2, 1)
        self.password = "sftp-secret-password"
        self.next_session = 100
        # The streamer's own media ports, as the port offset each grant
        # carries (the client adds its configured offset to it).
        self.ports = {}
        self.refused_codecs = set()   # video codec names refused, with H264 offered instead
        self.media_key = None         # the media key the client's encryption request carries
        self.reply_key = b"K" * 32    # the key of what this side sends, given in the encryption reply
        self.registered = {}          # kind -> (network type, encrypted, codec) of the last grant
        self.registration_listeners = []
        self.quic_kinds = []          # stream kinds (INPUT, CURSOR, ...) announced as carried over QUIC

    def shutdown(self):
        with self.lock:
            if self.conn is not None:
                try:
                    self.conn.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    # ------------------------------------------------------------ framing
    def frame(self, body, magic=1):
        return struct.pack(">HH", magic, len(body)) + body

    def envelope(self, msg_id=0):
        m = self.pb.Message()
        m.id = msg_id
        m.source.type = self.pb.Message.ZelnoComponent.CAPTURE
        m.source.name = "Quendor"
        m.destination.type = self.pb.Message.ZelnoComponent.RENDERER
        return m

    def write(self, frames):
        conn = self.conn
        if conn is None:
            return
        try:
            if self.write_mode == "bytes":
                for byte in b"".join(frames):
                    conn.sendall(bytes([byte]))
            elif self.write_mode == "coalesce":
                conn.sendall(b"".join(frames))
            else:
                for f in frames:
                    conn.sendall(f)
        except OSError:
            pass

    def send_messages(self, messages):
        self.write([self.frame(m.SerializeToString()) for m in messages])

    # ------------------------------------------------------------ answers
    def answer(self, msg):
        pb = self.pb
        req = msg.request
        kind = req.WhichOneof("request")
        reply = self.envelope(msg.id)
        r = reply.reply
        if self.reply_mode == "silent":
            return
        if self.reply_mode == "error" and kind != "ping":
            r.error = pb.Reply.MISSING_AUTHENTICATION
            self.send_messages([reply])
            return
        if kind == "ping":
            r.ping.SetInParent()
        elif kind == "state":
            if req.state.WhichOneof("state") == "version":
                r.state.version.major, r.state.version.minor, r.state.version.patch = self.version
            else:
                r.state.statistics.general.ping = 12
                r.state.statistics.video.bitrate = 5000
        elif kind == "authentication":
            ok = self.token is None or req.authentication.token == self.token
            r.authentication.status = (pb.Reply.Authentication.VALID if ok else pb.Reply.Authentication.INVALID)
            r.authentication.streamingToken = b"streaming-token-from-peer"
            r.authentication.encryptionTypes.append(pb.Reply.Authentication.CHACHA)
            r.authentication.capabilities.streaming.tlsSupported = True
            for kind in self.quic_kinds:
                entry = r.authentication.capabilities.streaming.channelNetworkTypes.add()
                entry.streamKind = getattr(pb, kind)
                entry.networkTypes.append(pb.RegisterSession.StreamingProtocol.QUIC)
        elif kind == "restart":
            r.restart.SetInParent()
        elif kind == "hid":
            r.hid.CopyFrom(req.hid)
        elif kind == "flush":
            r.flush.SetInParent()
        elif kind == "registerSession":
            r.registerSession.CopyFrom(req.registerSession)
            for field in ("video", "audio", "input", "cursor", "micro", "controller", "clipboard",
                          "fileTransfer"):
                if req.registerSession.HasField(field):
                    part = getattr(r.registerSession, field)
                    granted = self.grant
                    if field == "video":
                        codec = pb.RegisterSession.Video.Codec.Name(part.codec)
                        if codec in self.refused_codecs:
                            granted = False
                            part.sessionInfo.fallbackOffered = True
                            part.codec = pb.RegisterSession.Video.H264
                            out("refused codec=%s offered=H264" % codec)
                    part.sessionInfo.granted = granted
                    part.sessionInfo.sessionId = self.next_session
                    self.next_session += 1
                    part.sessionInfo.streamingProtocol.portOffset = self.ports.get(field, 100)
                    if field == "fileTransfer" and granted:
                        part.password = self.password.encode()
                    if granted:
                        protocol = part.sessionInfo.streamingProtocol
                        network = pb.RegisterSession.StreamingProtocol.NetworkType.Name(protocol.networkType)
                        codec = pb.RegisterSession.Video.Codec.Name(part.codec) if field == "video" else ""
                        self.registered[field] = (network, protocol.encrypted, codec)
                        out("granted %s network=%s encrypted=%d port=%d%s" % (
                            field, network, 1 if protocol.encrypted else 0, protocol.portOffset,
                            " codec=" + codec if codec else ""))
                        for listener in self.registration_listeners:
                            listener(field, network, protocol.encrypted, codec)
        elif kind == "unregisterSession":
            for stream in req.unregisterSession.streams:
                entry = r.unregisterSession.streams.add()
                entry.streamType = stream.streamType
                entry.sessionId = stream.sessionId
                if stream.HasField("index"):
                    entry.index = stream.index
        elif kind == "displayConfig":
            r.displayConfig.status = pb.Reply.DisplayConfig.EDID_OK
            r.displayConfig.resolution.CopyFrom(req.displayConfig.resolution)
            r.displayConfig.position.CopyFrom(req.displayConfig.position)
            for w, h, rate in ((1920, 1080, 60.0), (1920, 1080, 59.95), (1280, 720, 60.0)):
                res = r.displayConfig.resolutions.add()
                res.width, res.height, res.frequency = w, h, rate
        elif kind == "encryption":
            if len(req.encryption.key) == 32:
                self.media_key = bytes(req.encryption.key)
            r.encryption.keyLength = 32
            r.encryption.nonceLength = 12
            r.encryption.tagLength = 16
            r.encryption.key = self.reply_key
        elif kind == "updateSession":
            r.updateSession.CopyFrom(req.updateSession)
        elif kind == "initVR":
            r.initVRStatus.status = pb.Reply.InitVRStatus.OK
        else:
            return
        messages = [reply]
        frames = []
        if self.burst and kind == "state":
            self.burst = False
            stray = self.envelope(msg.id + 1000000)
            stray.reply.ping.SetInParent()
            frames.append(self.frame(stray.SerializeToString()))
            frames.append(self.frame(b"\xff\xff\xff\xff\x07"))
        frames += [self.frame(m.SerializeToString()) for m in messages]
        self.write(frames)

    def record(self, header, body):
        pb = self.pb
        msg = pb.Message()
        try:
            msg.ParseFromString(body)
        except Exception:  # noqa: BLE001
            out("frame unparsable size=%d" % len(body))
            return None
        kind = msg.request.WhichOneof("request") if msg.HasField("request") else "none"
        if kind == "state":
            kind = "state." + str(msg.request.state.WhichOneof("state"))
        out("frame magic=%02x%02x size=%d id=%d kind=%s sender=%d/%s/%s recipient=%d/%s" % (
            header[0], header[1], len(body), msg.id, kind, msg.source.type, msg.source.name,
            msg.source.version, msg.destination.type, msg.destination.name))
        if kind == "authentication":
            a = msg.request.authentication
            ok = 1 if self.token is not None and a.token == self.token else 0
            out("auth permissions=%d token_len=%d token_ok=%d" % (a.permissions, len(a.token), ok))
        elif kind == "encryption":
            e = msg.request.encryption
            out("encryption key_len=%d nonce=%d tag=%d" % (len(e.key), e.nonceLength, e.tagLength))
        elif kind == "displayConfig":
            out("display edid_len=%d" % len(msg.request.displayConfig.edid.data))
        return msg

    # ------------------------------------------------------------ serving
    def serve(self, conn):
        total = 0
        buffer = b""
        while True:
            try:
                data = conn.recv(65536)
            except (OSError, ssl.SSLError):
                break
            if not data:
                break
            total += len(data)
            buffer += data
            while len(buffer) >= 4:
                size = struct.unpack(">H", buffer[2:4])[0]
                if len(buffer) < 4 + size:
                    break
                header, body, buffer = buffer[:4], buffer[4:4 + size], buffer[4 + size:]
                msg = self.record(header, body)
                if msg is not None and msg.HasField("request"):
                    with self.lock:
                        self.answer(msg)
        out("closed bytes=%d" % total)

    def command(self, words):
        pb = self.pb
        if not words:
            return
        verb = words[0]
        if verb == "reply":
            self.reply_mode = words[1]
        elif verb == "writes":
            self.write_mode = words[1]
        elif verb == "burst":
            self.burst = words[1] == "on"
        elif verb == "grant":
            self.grant = words[1] == "yes"
        elif verb == "version":
            self.version = tuple(int(x) for x in words[1].split("."))
        elif verb == "password":
            self.password = words[1]
        elif verb == "refuse" and len(words) > 1:
            self.refused_codecs.add(words[1].upper())
        elif verb == "send":
            what = words[1]
            m = self.envelope(0)
            if what == "notify":
                m.request.notify.type = getattr(pb.Request.Notify, words[2])
                if words[2] == "CHANNEL_DOWN":
                    ch = m.request.notify.channels.add()
                    ch.type = pb.VIDEO
                    ch.sessionId = 42
            elif what == "vr":
                m.request.notifyVR.type = int(words[2])
            elif what == "filetransfer":
                m.request.notifyFileTransfer.paths.extend(words[2:])
            elif what == "videocommand":
                m.request.notifyVideoCommand.index = int(words[2])
                m.request.notifyVideoCommand.bitrate = int(words[3])
                m.request.notifyVideoCommand.framerate = float(words[4])
            elif what == "resolution":
                entry = m.request.notifyResolution.displays.add()
                entry.screenIndex = int(words[2])
                entry.resolution.width = int(words[3])
                entry.resolution.height = int(words[4])
                entry.resolution.frequency = float(words[5])
                entry.position.scaling = 1.0
                res = entry.resolutions.add()
                res.width, res.height, res.frequency = int(words[3]), int(words[4]), float(words[5])
            elif what == "largest":
                m.request.notifyFileTransfer.paths.append("")
                base = len(m.SerializeToString())
                # Each added byte of the path adds one byte, except where the
                # length prefix grows: adjust until the body is exactly 65535.
                length = 65535 - base
                while True:
                    m.request.notifyFileTransfer.paths[0] = "p" * length
                    size = len(m.SerializeToString())
                    if size == 65535:
                        break
                    length -= size - 65535
                out("largest path_len=%d" % length)
            elif what == "garbage":
                m = None
                with self.lock:
                    self.write([self.frame(b"\xff\xff\xff\xff\x07")])
            elif what == "badmagic":
                m = None
                with self.lock:
                    self.write([self.frame(self.envelope(0).SerializeToString(), magic=2)])
            if m is not None:
                with self.lock:
                    self.send_messages([m])
        elif verb == "close" and words[1] == "midframe":
            with self.lock:
                conn = self.conn
                if conn is not None:
                    body = self.envelope(0).SerializeToString() + b"\x00" * 20
                    frame = self.frame(body)
                    try:
                        conn.sendall(frame[: len(frame) // 2])
                        conn.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass
                    conn.close()
                    self.conn = None
        out("done " + " ".join(words))




def compile_schema(source_root, out_dir, protoc="/usr/bin/protoc"):
    """Compiles the control schema into `out_dir`/ctrlchanv2 for `load`."""
    import subprocess
    subprocess.run([protoc, "-I" + source_root, "--python_out=" + out_dir, "ctrlchanv2/control_proto.proto"],
                   check=True)


def tls_context(cert, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(cert, key)
    return context


def serve_forever(peer, listener, context):
    """Serves connections one after another until the listener closes."""
    while True:
        try:
            raw, _ = listener.accept()
        except OSError:
            break
        try:
            conn = context.wrap_socket(raw, server_side=True)
        except (ssl.SSLError, OSError) as error:
            # Whatever the client sent before refusing us never reached the
            # application: no request byte.
            out("handshake-failed %s" % type(error).__name__)
            out("closed bytes=0")
            raw.close()
            continue
        with peer.lock:
            peer.conn = conn
        out("connected")
        peer.serve(conn)
        with peer.lock:
            if peer.conn is conn:
                peer.conn = None
        try:
            conn.close()
        except OSError:
            pass
