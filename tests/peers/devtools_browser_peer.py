#!/usr/bin/python3
"""Stands in for the browser on its debugging pipe (commands on fd 3,
answers on fd 4, texts ended by NUL). On start it reports its arguments, its
HOME, its profile folder's mode and its open descriptors as the event
"Peer.started". It answers "Browser.getVersion", ends with status 0 on
"Browser.close" (or when fd 3 closes), with the given status on "Peer.exit",
and ignores everything after "Peer.ignoreClose" until it is killed."""
import json
import os
import signal
import stat
import sys


def send(message):
    data = json.dumps(message).encode() + b"\0"
    while data:
        data = data[os.write(4, data):]


def main():
    fds = sorted(int(name) for name in os.listdir("/proc/self/fd"))
    profile = next((a.split("=", 1)[1] for a in sys.argv if a.startswith("--user-data-dir=")), "")
    mode = stat.S_IMODE(os.stat(profile).st_mode) if profile else -1
    send({"method": "Peer.started", "params": {
        "argv": sys.argv[1:], "home": os.environ.get("HOME", ""), "mode": mode, "fds": fds}})
    stubborn = False
    buffer = b""
    while True:
        chunk = os.read(3, 65536)
        if not chunk:
            while stubborn:
                signal.pause()
            return 0
        buffer += chunk
        while b"\0" in buffer:
            text, buffer = buffer.split(b"\0", 1)
            command = json.loads(text)
            method = command.get("method")
            if stubborn:
                continue
            if method == "Browser.getVersion":
                send({"id": command["id"], "result": {"product": "peer"}})
            elif method == "Browser.close":
                send({"id": command["id"], "result": {}})
                return 0
            elif method == "Peer.exit":
                return int(command["params"]["code"])
            elif method == "Peer.ignoreClose":
                stubborn = True
                send({"id": command["id"], "result": {}})
            else:
                send({"id": command["id"], "error": {"code": -32601, "message": "unknown"}})


if __name__ == "__main__":
    sys.exit(main())
