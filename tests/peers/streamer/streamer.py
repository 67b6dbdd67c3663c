#!/usr/bin/python3
"""The stand-in streamer: the far side of one streaming session on loopback.

Usage: streamer.py --work DIR [--offset N] [options]

At start it makes a throw-away CA and a server certificate for localhost and
127.0.0.1 in DIR, compiles the control schema there, encodes the streams with
ffmpeg, and listens on 127.0.0.1:
  7011 + N   control channel (TLS): version, authentication, encryption (the
             client's media key is kept), registrations, display configuration,
             statistics, notifications on command
  7021 + N   video: KUFP over UDP (sealed with ChaCha20-Poly1305 when the grant
             says encrypted) and KTFP over TCP or TLS on the same port number
  7022 + N   audio: a 440 Hz sine tone in Opus frames, UDP or TCP/TLS
  7023 + N   input: every binary input record received is logged (TCP, TLS, UDP)
  7024 + N   cursor: a 32x32 colour image once a second, UDP or TCP/TLS
  7025 + N   clipboard (TCP or TLS): messages logged, requests answered with text
  7050 + N   with --quic: QUIC (ALPN "kestro"), the Go QUIC peer in sink mode;
             the authentication reply then announces QUIC for input, cursor,
             clipboard, controller and microphone
Each grant carries the port offset 7021 to 7025; the viewer adds its own
offset N, so it is started as `KestroViewer 127.0.0.1 N ... --local-streamer`
with KESTRO_STREAMER_CA_FILE set to the printed bundle.

Standard output, one line each: "CA <path>", "CONTROL <port>", "VIDEO <port>",
"AUDIO <port>", "INPUT <port>", "CURSOR <port>", "CLIPBOARD <port>", "READY", then every event prefixed by its part:
"control ...", "video F <seq> <frame id> <sha256 of the access unit>",
"video IDR ...", "audio HEADER", "input key code=0x41 down=1 ...",
"cursor SENT <n>", "clipboard text length=N '...'" and so on.
The access units sent are written to DIR/stream.<codec> for the tests.

Scenario switches:
  --codec h264|hevc|av1     stream made and announced (default h264)
  --size WxH, --fps F, --seconds S   the pattern (looped; a key frame per second)
  --drop-share, --reorder-share, --duplicate-share F, --seed N
                            spoil that share of the video datagrams
  --refuse-codec NAME       refuse a video registration with that codec and
                            offer H264 instead (repeatable)
  --refuse-sessions         refuse every registration
  --never-answer            leave every control request unanswered
  --notify-after S TYPE     send the notification TYPE (STOP, POWEROFF,
                            RECO_STREAMING, ...) S seconds after the first
                            video client connects
  --quic                    serve QUIC too (builds tests/peers/quic_peer.go)
  --stop-after S            stop the whole streamer S seconds after the first
                            video client connects (connections closed, no word)
Commands on standard input: those of the control peer ("send notify STOP",
"reply silent", "grant no", ...), "clipboard TEXT" (the VM's clipboard now
holds TEXT: an update goes to the viewer), and "stop". Closing standard input
stops.
"""
import argparse
import os
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.dirname(HERE))

import audio  # noqa: E402
import clipboard  # noqa: E402
import control  # noqa: E402
import cursor  # noqa: E402
import input_sink  # noqa: E402
import quic  # noqa: E402
import video_streamer  # noqa: E402
from media import LinkFaults  # noqa: E402
from tls_test_ca import make_test_ca  # noqa: E402

CONTROL_BASE = 7011
VIDEO_PORT = 7021
AUDIO_PORT = 7022
INPUT_PORT = 7023
CURSOR_PORT = 7024
CLIPBOARD_PORT = 7025
CODECS = {"h264": (0, "H264"), "hevc": (1, "H265"), "av1": (2, "AV1")}
SOURCE_ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))

lock = threading.Lock()


def emit(*words):
    with lock:
        sys.stdout.write(" ".join(str(w) for w in words) + "\n")
        sys.stdout.flush()


def sayer(part):
    return lambda *words: emit(part, *words)


def make_stream(ffmpeg, codec, size, fps, seconds, path):
    """A testsrc2 pattern with the frame number burnt in, as an elementary
    stream with one key frame per second."""
    count = int(round(fps * seconds))
    font = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf"
    filters = "format=yuv420p"
    if os.path.exists(font):
        filters = ("drawtext=fontfile=%s:text='%%{frame_num}':x=16:y=16:fontsize=64:fontcolor=white:"
                   "box=1:boxcolor=black,format=yuv420p" % font)
    gop = str(max(1, int(round(fps))))
    encoders = {
        "h264": ["-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-bf", "0", "-g", gop,
                 "-bsf:v", "h264_metadata=aud=insert", "-f", "h264"],
        "hevc": ["-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
                 "bframes=0:keyint=%s:log-level=error" % gop, "-bsf:v", "hevc_metadata=aud=insert", "-f", "hevc"],
        "av1": ["-c:v", "libaom-av1", "-cpu-used", "8", "-usage", "realtime", "-g", gop, "-f", "obu"],
    }
    subprocess.run([ffmpeg, "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                    "testsrc2=size=%s:rate=%s" % (size, fps), "-frames:v", str(count), "-vf", filters] +
                   encoders[codec] + [path], check=True)


def bind_pair(port):
    """A UDP socket and a TCP listener on the same loopback port."""
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", port))
    tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    tcp.bind(("127.0.0.1", port))
    tcp.listen(4)
    return udp, tcp


def thread(target, *args, stop=None):
    """Runs `target` on a thread of its own; once `stop` is set, the errors
    of sockets closed under it are the end of its work, not a fault."""
    def run():
        try:
            target(*args)
        except (OSError, ValueError) as error:
            if stop is None or not stop.is_set():
                emit("ERROR", target.__name__, type(error).__name__, error)
    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t


class Streamer:
    def __init__(self, args):
        self.args = args
        self.stop = threading.Event()
        self.first_client = threading.Event()
        self.quic = None
        self.work = os.path.abspath(args.work)
        os.makedirs(self.work, exist_ok=True)

    def media_key(self, kind):
        """The key this streamer gave in its encryption reply, when the
        grant of `kind` asked for encryption."""
        grant = self.peer.registered.get(kind)
        if grant and grant[1]:
            return self.peer.reply_key.hex()
        return ""

    def start(self):
        args = self.args
        make_test_ca(self.work)
        ca = os.path.join(self.work, "ca.pem")
        cert, key = os.path.join(self.work, "server.pem"), os.path.join(self.work, "server.key")
        emit("CA", ca)
        control.compile_schema(os.path.join(SOURCE_ROOT, "framework", "src", "common"), self.work, args.protoc)
        pb = control.load(self.work)
        codec_nibble, codec_name = CODECS[args.codec]
        stream = os.path.join(self.work, "stream." + args.codec)
        make_stream(args.ffmpeg, args.codec, args.size, args.fps, args.seconds, stream)
        packets = audio.opus_packets(args.ffmpeg, max(2, int(args.seconds)), 440)

        # Control.
        self.peer = control.Peer(pb, None)
        self.peer.reply_key = os.urandom(32)
        self.peer.ports = {"video": VIDEO_PORT, "audio": AUDIO_PORT, "input": INPUT_PORT, "cursor": CURSOR_PORT,
                           "clipboard": CLIPBOARD_PORT}
        self.peer.refused_codecs = {c.upper() for c in args.refuse_codec}
        if args.refuse_sessions:
            self.peer.grant = False
        if args.never_answer:
            self.peer.reply_mode = "silent"
        control.out = sayer("control")
        self.control_listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.control_listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.control_listener.bind(("127.0.0.1", CONTROL_BASE + args.offset))
        self.control_listener.listen(4)
        thread(control.serve_forever, self.peer, self.control_listener, control.tls_context(cert, key),
               stop=self.stop)
        emit("CONTROL", CONTROL_BASE + args.offset)

        # Video: one serve per transport, over and over until the stop.
        faults = LinkFaults(args.drop_share, args.reorder_share, args.duplicate_share, args.seed)
        video_udp, video_tcp = bind_pair(VIDEO_PORT + args.offset)
        self.sockets = [video_udp, video_tcp]
        say_video = sayer("video")

        def say_and_mark(*words):
            if words and words[0] == "CONNECT":
                self.first_client.set()
            say_video(*words)

        for transport, sock in (("udp", video_udp), ("tcp-or-tls", video_tcp)):
            opts = video_streamer.VideoOptions(
                transport=transport, stream=stream, codec=codec_nibble, fps=args.fps,
                key=lambda: self.media_key("video"), cert=cert, cert_key=key, loop=True, faults=faults,
                stop=self.stop, wait_stdin=False, listener=sock)
            thread(self.serve_video, opts, say_and_mark, stop=self.stop)
        emit("VIDEO", VIDEO_PORT + args.offset)

        # Audio.
        audio_udp, audio_tcp = bind_pair(AUDIO_PORT + args.offset)
        self.sockets += [audio_udp, audio_tcp]
        server = audio.AudioServer(packets, sayer("audio"), self.stop, lambda: self.media_key("audio"), (cert, key))
        thread(server.serve_udp, audio_udp, stop=self.stop)
        thread(server.serve_tcp, audio_tcp, stop=self.stop)
        emit("AUDIO", AUDIO_PORT + args.offset)

        # Input.
        input_udp, input_tcp = bind_pair(INPUT_PORT + args.offset)
        self.sockets += [input_udp, input_tcp]
        sink = input_sink.InputSink(sayer("input"), self.stop, (cert, key))
        thread(sink.serve_udp, input_udp, stop=self.stop)
        thread(sink.serve_tcp, input_tcp, stop=self.stop)
        emit("INPUT", INPUT_PORT + args.offset)

        # Cursor images and the clipboard.
        cursor_udp, cursor_tcp = bind_pair(CURSOR_PORT + args.offset)
        self.sockets += [cursor_udp, cursor_tcp]
        images = cursor.CursorServer(sayer("cursor"), self.stop, lambda: self.media_key("cursor"), (cert, key))
        thread(images.serve_udp, cursor_udp, stop=self.stop)
        thread(images.serve_tcp, cursor_tcp, stop=self.stop)
        emit("CURSOR", CURSOR_PORT + args.offset)
        clipboard_udp, clipboard_tcp = bind_pair(CLIPBOARD_PORT + args.offset)
        self.sockets += [clipboard_udp, clipboard_tcp]
        self.clipboard = clipboard.ClipboardServer(sayer("clipboard"), self.stop, (cert, key))
        thread(self.clipboard.serve_tcp, clipboard_tcp, stop=self.stop)
        emit("CLIPBOARD", CLIPBOARD_PORT + args.offset)

        if args.quic:
            self.peer.quic_kinds = ["INPUT", "CURSOR", "CLIPBOARD", "CONTROLLER", "MICRO"]
            self.quic = quic.start(self.work, args.offset, cert, key, sayer("quic"))
            emit("QUIC", quic.BASE_PORT + args.offset)

        thread(self.scenario)
        thread(self.commands)
        emit("READY", "codec=" + codec_name)

    def serve_video(self, opts, say):
        while not self.stop.is_set():
            try:
                video_streamer.serve(opts, say)
            except OSError as error:
                if self.stop.is_set():
                    return
                say("CLOSED", type(error).__name__)
                time.sleep(0.1)

    def scenario(self):
        args = self.args
        if args.notify_after is None and args.stop_after is None:
            return
        self.first_client.wait()
        start = time.monotonic()
        events = []
        if args.notify_after is not None:
            events.append((float(args.notify_after[0]), "notify", args.notify_after[1]))
        if args.stop_after is not None:
            events.append((args.stop_after, "stop", None))
        for due, what, value in sorted(events, key=lambda e: e[0]):
            if self.stop.wait(max(0.0, start + due - time.monotonic())):
                return
            if what == "notify":
                emit("SCENARIO", "notify", value)
                self.peer.command(["send", "notify", value])
            else:
                emit("SCENARIO", "stop")
                self.shutdown()

    def commands(self):
        for line in sys.stdin:
            words = line.split()
            if words == ["stop"]:
                break
            if words and words[0] == "clipboard":
                try:
                    self.clipboard.announce(line.strip()[len("clipboard"):].strip())
                except OSError as error:
                    emit("clipboard", "CLOSED", type(error).__name__)
            elif words:
                self.peer.command(words)
        self.shutdown()

    def shutdown(self):
        if self.stop.is_set():
            return
        self.stop.set()
        try:
            self.control_listener.close()
        except OSError:
            pass
        self.peer.shutdown()
        if self.quic is not None:
            self.quic.stdin.close()
            self.quic.wait(10)
        for sock in self.sockets:
            try:
                sock.close()
            except OSError:
                pass


def main():
    parser = argparse.ArgumentParser(description="stand-in streamer")
    parser.add_argument("--work", required=True, help="folder for the CA, the schema module and the streams")
    parser.add_argument("--offset", type=int, default=0, help="port offset added to every port")
    parser.add_argument("--codec", choices=sorted(CODECS), default="h264")
    parser.add_argument("--size", default="1280x720")
    parser.add_argument("--fps", type=float, default=30.0)
    parser.add_argument("--seconds", type=float, default=4.0, help="length of the looped pattern")
    parser.add_argument("--drop-share", type=float, default=0.0)
    parser.add_argument("--reorder-share", type=float, default=0.0)
    parser.add_argument("--duplicate-share", type=float, default=0.0)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--refuse-codec", action="append", default=[], choices=["H264", "H265", "AV1"])
    parser.add_argument("--refuse-sessions", action="store_true")
    parser.add_argument("--never-answer", action="store_true")
    parser.add_argument("--notify-after", nargs=2, metavar=("SECONDS", "TYPE"))
    parser.add_argument("--stop-after", type=float)
    parser.add_argument("--quic", action="store_true")
    parser.add_argument("--ffmpeg", default="/usr/bin/ffmpeg")
    parser.add_argument("--protoc", default="/usr/bin/protoc")
    args = parser.parse_args()
    if not 0 <= args.offset <= 65535 - CLIPBOARD_PORT:
        parser.error("--offset must keep every port below 65536")

    streamer = Streamer(args)
    try:
        streamer.start()
    except (OSError, subprocess.CalledProcessError) as error:
        emit("FAILED", error)
        return 1
    streamer.stop.wait()
    emit("STOPPED")
    return 0


if __name__ == "__main__":
    sys.exit(main())
