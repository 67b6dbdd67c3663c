#!/usr/bin/python3
"""Stand-in for the streamer's control port: TLS, 4-byte framed ControlProto
envelopes (00 01, body length big-endian, body).

Usage: streamer_control_peer.py MODULE_DIR CERT KEY [TOKEN_HEX]

MODULE_DIR holds ctrlchanv2/control_proto_pb2.py compiled by protoc at test
time. Listens on 127.0.0.1 (a free port) and prints "port N". Serves one
connection after another. For every frame it receives it prints one line:

  frame magic=0001 size=N id=I kind=K sender=TYPE/NAME/VERSION recipient=TYPE/NAME
  auth permissions=P token_len=L token_ok=0|1      (never the token itself)
  encryption key_len=L nonce=N tag=T
  display edid_len=L

"granted KIND network=N encrypted=E port=P [codec=C]" per granted session,
and "handshake-failed", "connected", "closed bytes=N" (application bytes
received on that connection). Commands on standard input, one per line:

  reply normal|error|silent   how requests are answered (default normal)
  writes whole|bytes|coalesce  frames in one write each, one byte per write,
                               or every frame of one answer in one write
  burst on                     the next version reply is preceded by a reply
                               with an unknown id and an unparsable body
  grant yes|no                 registrations granted or refused
  version A.B.C                version to report (default 4.2.1)
  password TEXT                file-transfer password in grants
  refuse CODEC                 video registrations with that codec (H264,
                               H265, AV1) refused, H264 offered instead
  send notify TYPE             STOP POWEROFF RECO_STREAMING CHANNEL_DOWN ...
  send vr STEP | send filetransfer PATH... | send videocommand OUT BPS FPS
  send resolution OUT W H RATE
  send largest                 a notification whose body is 65535 bytes
  send garbage                 a frame whose body does not parse
  send badmagic                a frame whose header begins 00 02
  close midframe               half a frame, then close the connection
"""

import os
import socket
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "streamer"))
from control import Peer, load, out, serve_forever, tls_context  # noqa: E402


def main():
    pb = load(sys.argv[1])
    cert, key = sys.argv[2], sys.argv[3]
    token = bytes.fromhex(sys.argv[4]) if len(sys.argv) > 4 else None
    peer = Peer(pb, token)
    context = tls_context(cert, key)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)

    def commands():
        for line in sys.stdin:
            peer.command(line.split())
        # The test closed our input: it is done with us.
        listener.close()
        peer.shutdown()

    threading.Thread(target=commands, daemon=True).start()
    out("port %d" % listener.getsockname()[1])
    serve_forever(peer, listener, context)


if __name__ == "__main__":
    main()
