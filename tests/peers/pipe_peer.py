#!/usr/bin/python3
"""Launcher-side test peer for the pipe transport.

Plays the parent of a pipe channel: it talks over the descriptor named by
NODE_CHANNEL_FD with newline-separated JSON messages, as the launcher does.
For every line it receives:

  {"echo": X}        answers the same line back
  {"big": N}         answers {"big": "<N characters>"} on one line
  {"bye": true}      answers {"bye": true} and exits

Lines that are not JSON objects are answered with {"error": "bad line"}.
"""
import json
import os
import socket
import sys


def main():
    fd = int(os.environ["NODE_CHANNEL_FD"])
    channel = socket.socket(fileno=fd)
    pending = b""
    while True:
        chunk = channel.recv(1 << 16)
        if not chunk:
            return 0
        pending += chunk
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            try:
                message = json.loads(line)
                if not isinstance(message, dict):
                    raise ValueError("not an object")
            except ValueError:
                channel.sendall(b'{"error": "bad line"}\n')
                continue
            if "echo" in message:
                channel.sendall(line + b"\n")
            elif "big" in message:
                text = "".join(chr(ord("a") + i % 26) for i in range(int(message["big"])))
                channel.sendall(json.dumps({"big": text}).encode() + b"\n")
            elif message.get("bye"):
                channel.sendall(b'{"bye": true}\n')
                return 0


if __name__ == "__main__":
    sys.exit(main())
