#!/usr/bin/python3
"""The stand-in streamer's video part: serves an Annex B stream over KUFP
(UDP, plain or sealed with ChaCha20-Poly1305) or KTFP (TCP or TLS).

Usage: video_streamer.py --transport udp|tcp|tls --stream FILE [options]

The stream is split into frames at its access-unit delimiters; each frame is
sent with a version-2 media header (codec nibble --codec, an Influx extension
with the frame rate) behind the transport header. Frames whose access unit
holds a parameter set are key frames (type 1), the others P-frames (type 2).

Prints, one item per line:
  PORT <port>                    where the client connects (udp: sends)
  CONNECT <length>               the client's connect message arrived
  F <seq> <frame id> <sha256>    a frame's media payload, on its first send
  RG <frame id> <n>              a retransmission request (n 0: whole frame)
  IDR <req>                      an IDR request (protocol 1: req -1)
  GE <ms since start>            a feedback message
  DONE                           every frame was sent
Then waits until its standard input closes.

Faults (deterministic): --drop SEQ:CHUNK drops that chunk on its first send
(a request brings it); --lose SEQ drops every chunk of that frame, always;
--start N begins the stream at frame N (mid-stream, without a key frame).
An IDR request makes the next frame sent the next key frame of the file.
--drop-share, --reorder-share, --duplicate-share (with --seed) spoil that
share of the UDP datagrams ("FAULTS dropped=N ..." before DONE); --loop starts
over at the end; --stop-after N stops after N frames (mid-session).
"""
import argparse
import hashlib
import select
import socket
import ssl
import sys
import time

from media import (Client, KufpSender, LinkFaults, is_key, ktfp_header, media_header, split_temporal_units,
                   split_units)


class VideoOptions:
    """What one video serve needs; the command line fills it, or the
    composed stand-in streamer (streamer.py)."""

    def __init__(self, **values):
        self.transport = "udp"
        self.stream = ""
        self.codec = 0
        self.fps = 120.0
        self.key = ""            # hex, or a function giving it when the client connects
        self.cert = ""
        self.cert_key = ""
        self.drop = []
        self.lose = []
        self.start = 0
        self.port = 0
        self.loop = False        # start the stream over at its first frame when it ends
        self.faults = None       # LinkFaults for UDP
        self.stop_after = -1     # frames sent before the serve stops (mid-session), -1 never
        self.stop = None         # threading.Event that ends the serve
        self.wait_stdin = True   # after DONE, wait for standard input to close
        self.listener = None     # an already bound socket (UDP or listening TCP)
        for name, value in values.items():
            setattr(self, name, value)


def load_units(path, codec):
    with open(path, "rb") as f:
        data = f.read()
    if codec == 2:
        return split_temporal_units(data)
    hevc = codec == 1
    units = split_units(data, hevc)
    return units, [is_key(u, hevc) for u in units]


class Schedule:
    """Which access unit goes out next: in file order, jumping to the next key
    frame after an IDR request, wrapping round when looping."""

    def __init__(self, keys, first, loop):
        self.keys = keys
        self.index = first
        self.loop = loop
        self.handled = 0

    def next(self, idr_requests):
        if self.index >= len(self.keys):
            if not self.loop:
                return None
            self.index = 0
        if idr_requests > self.handled:
            self.handled = idr_requests
            following = [k for k in range(self.index, len(self.keys)) if self.keys[k]]
            if not following and self.loop:
                following = [k for k in range(len(self.keys)) if self.keys[k]]
            if not following:
                return None
            self.index = following[0]
        index = self.index
        self.index += 1
        return index


def stopped(opts, seq):
    return (opts.stop is not None and opts.stop.is_set()) or (opts.stop_after >= 0 and seq >= opts.stop_after)


def key_of(opts):
    return opts.key() if callable(opts.key) else opts.key


def serve_udp(opts, units, keys, say):
    sock = opts.listener
    if sock is None:
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind(("127.0.0.1", opts.port))
    say("PORT", sock.getsockname()[1])
    connect, peer = sock.recvfrom(4096)
    say("CONNECT", len(connect))
    sock.setblocking(False)
    start = time.monotonic()
    client = Client(start, say)
    sender = KufpSender(sock, peer, key_of(opts), opts.faults)
    drops = {tuple(int(x) for x in d.split(":")) for d in opts.drop}

    def poll(wait):
        end = time.monotonic() + wait
        while True:
            left = end - time.monotonic()
            ready = select.select([sock], [], [], max(0.0, left))[0]
            if ready:
                try:
                    data, source = sock.recvfrom(4096)
                except (BlockingIOError, ConnectionRefusedError):
                    continue
                if source != sender.peer:
                    # A client that came back (a restarted session) connects anew.
                    say("CONNECT", len(data))
                    sender.peer = source
                    continue
                client.message(data)
                sender.resend(client.resend)
                client.resend = []
            if left <= 0:
                return

    seq = 0
    schedule = Schedule(keys, opts.start, opts.loop)
    while not stopped(opts, seq):
        index = schedule.next(client.idr_requests)
        if index is None:
            break
        unit = units[index]
        body = media_header(opts.codec, seq * 1000, opts.fps) + unit
        frame_id = seq % 256
        say("F", seq, frame_id, hashlib.sha256(unit).hexdigest())
        sender.send_frame(body, 1 if keys[index] else 2, frame_id, int((time.monotonic() - start) * 1e6),
                          lose=seq in opts.lose, drops={c for s, c in drops if s == seq})
        seq += 1
        poll(1.0 / opts.fps)
    if sender.faults.active():
        say("FAULTS", " ".join("%s=%d" % kv for kv in sorted(sender.faults.counts.items())))
    say("DONE")
    while opts.wait_stdin:
        poll(0.05)
        if select.select([sys.stdin], [], [], 0)[0] and not sys.stdin.buffer.read1(1):
            break
    return 0


def serve_tcp(opts, units, keys, say):
    listener = opts.listener
    if listener is None:
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", opts.port))
        listener.listen(1)
    say("PORT", listener.getsockname()[1])
    conn, _ = listener.accept()
    if opts.transport == "tls" or (opts.transport == "tcp-or-tls" and conn.recv(1, socket.MSG_PEEK) == b"\x16"):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(opts.cert, opts.cert_key)
        try:
            conn = context.wrap_socket(conn, server_side=True)
        except (ssl.SSLError, OSError) as error:
            say("TLSFAIL", type(error).__name__)
            return 0
    conn.settimeout(10)
    first = conn.recv(4096)
    say("CONNECT", len(first))
    conn.setblocking(False)
    start = time.monotonic()
    client = Client(start, say)

    def poll_tcp(wait):
        end = time.monotonic() + wait
        while True:
            left = end - time.monotonic()
            ready = select.select([conn], [], [], max(0.0, left))[0]
            if ready:
                try:
                    data = conn.recv(4096)
                except (BlockingIOError, ssl.SSLWantReadError):
                    data = None
                except OSError:
                    return False
                if data == b"":
                    return False
                if data:
                    client.stream(data)
            if left <= 0:
                return True

    seq = 0
    schedule = Schedule(keys, opts.start, opts.loop)
    while not stopped(opts, seq):
        index = schedule.next(client.idr_requests)
        if index is None:
            break
        unit = units[index]
        body = media_header(opts.codec, seq * 1000, opts.fps) + unit
        say("F", seq, seq % 256, hashlib.sha256(unit).hexdigest())
        if seq not in opts.lose:
            header = ktfp_header(1 if keys[index] else 2, seq % 256, len(body),
                                 int((time.monotonic() - start) * 1e6))
            conn.setblocking(True)
            try:
                conn.sendall(header + body)
            except OSError:
                break
            conn.setblocking(False)
        seq += 1
        if not poll_tcp(1.0 / opts.fps):
            break
    say("DONE")
    while opts.wait_stdin and poll_tcp(0.05):
        if select.select([sys.stdin], [], [], 0)[0] and not sys.stdin.buffer.read1(1):
            break
    if opts.stop is not None:
        conn.close()
    return 0


def serve(opts, say):
    units, keys = load_units(opts.stream, opts.codec)
    if opts.transport == "udp":
        return serve_udp(opts, units, keys, say)
    return serve_tcp(opts, units, keys, say)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--transport", default="udp")
    parser.add_argument("--stream", required=True)
    parser.add_argument("--codec", type=int, default=0)
    parser.add_argument("--fps", type=float, default=120.0)
    parser.add_argument("--key", default="")
    parser.add_argument("--cert", default="")
    parser.add_argument("--cert-key", default="")
    parser.add_argument("--drop", action="append", default=[])
    parser.add_argument("--lose", action="append", type=int, default=[])
    parser.add_argument("--start", type=int, default=0, help="index of the first frame sent (a P-frame: mid-stream)")
    parser.add_argument("--loop", action="store_true", help="start over at the first frame at the end")
    parser.add_argument("--drop-share", type=float, default=0.0, help="share of datagrams dropped (UDP)")
    parser.add_argument("--reorder-share", type=float, default=0.0, help="share of datagrams held back one place")
    parser.add_argument("--duplicate-share", type=float, default=0.0, help="share of datagrams sent twice")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--stop-after", type=int, default=-1, help="frames sent before stopping")
    args = parser.parse_args()
    faults = LinkFaults(args.drop_share, args.reorder_share, args.duplicate_share, args.seed)
    opts = VideoOptions(transport=args.transport, stream=args.stream, codec=args.codec, fps=args.fps, key=args.key,
                        cert=args.cert, cert_key=args.cert_key, drop=args.drop, lose=args.lose, start=args.start,
                        loop=args.loop, faults=faults, stop_after=args.stop_after)

    def say(*words):
        print(*words, flush=True)

    return serve(opts, say)


if __name__ == "__main__":
    sys.exit(main())
