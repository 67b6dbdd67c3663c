"""The stand-in streamer's QUIC side: the Go QUIC peer (tests/peers/quic_peer.go,
quic-go) in sink mode on 7050 + offset with the streamer's certificate, so
the viewer's input, cursor, clipboard, controller and microphone streams over
QUIC are accepted; its lines (STREAM, DATA, MESSAGES, CLOSED) are relayed.
"""
import os
import subprocess
import threading

BASE_PORT = 7050
PEERS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def build(work):
    """Builds the Go peer into `work` with Debian's quic-go, offline."""
    binary = os.path.join(work, "quic_peer")
    env = {"GO111MODULE": "off", "GOPROXY": "off", "GOFLAGS": "",
           "GOPATH": os.path.join(work, "gopath") + ":/usr/share/gocode", "GOCACHE": os.path.join(work, "gocache"),
           "HOME": work, "PATH": "/usr/bin:/bin"}
    subprocess.run(["/usr/bin/go", "build", "-o", binary, os.path.join(PEERS, "quic_peer.go")], env=env, check=True)
    return binary


def start(work, offset, cert, key, say):
    """Starts the peer; returns its process (its standard input keeps it alive)."""
    binary = build(work)
    process = subprocess.Popen([binary, "-addr", "127.0.0.1:%d" % (BASE_PORT + offset), "-cert", cert, "-key", key,
                                "-alpn", "kestro", "-mode", "sink"],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def relay():
        for line in process.stdout:
            say(line.rstrip("\n"))
    threading.Thread(target=relay, daemon=True).start()
    return process
