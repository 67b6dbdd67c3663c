#!/usr/bin/python3
"""WebSocket peers for the WebSocket channel and the USB daemon's control server.

Built on the `websockets` package (Debian python3-websockets), which is strict
about the handshake, masking and the closing sequence.

  websocket_peer.py client --port P [--origin O] [--host H]
      Connects to ws://H:P/ (H defaults to 127.0.0.1) and prints one line per
      event on standard output: "open", "refused <status>", "text <payload>",
      "binary <hex>", "pong", "closed <code>". Commands come one per line on
      standard input: "send <text>", "binary <hex>", "fragments <a>|<b>|...",
      "ping", "close <code>", "wait-close" (waits for the server to close).

  websocket_peer.py server [--cert C --key K] [--answer ok|403|garbage|wrong-accept]
      Listens on 127.0.0.1 on a free port and prints "port <n>". With "ok" (the
      default) it is a WebSocket server that echoes every message and prints
      "text <payload>" / "binary <hex>"; the other answers reply to the first
      request with a canned HTTP answer instead.
"""
import argparse
import asyncio
import base64
import hashlib
import ssl
import sys

import websockets


def out(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


async def stdin_lines():
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            return
        yield line.decode().rstrip("\n")


async def run_client(args):
    uri = "ws://%s:%d/" % (args.host, args.port)
    try:
        ws = await websockets.connect(uri, origin=args.origin, max_size=1 << 20, ping_interval=None,
                                      compression=None)
    except websockets.exceptions.InvalidStatusCode as error:
        out("refused %d" % error.status_code)
        return
    except Exception as error:  # noqa: BLE001 - any failure is reported to the test
        out("failed %s" % type(error).__name__)
        return
    out("open")

    async def reader():
        try:
            async for message in ws:
                if isinstance(message, str):
                    out("text " + message)
                else:
                    out("binary " + message.hex())
        except websockets.exceptions.ConnectionClosed:
            pass
        out("closed %s" % ws.close_code)

    task = asyncio.create_task(reader())
    async for line in stdin_lines():
        command, _, rest = line.partition(" ")
        try:
            if command == "send":
                await ws.send(rest)
            elif command == "binary":
                await ws.send(bytes.fromhex(rest))
            elif command == "fragments":
                await ws.send(rest.split("|"))
            elif command == "ping":
                waiter = await ws.ping()
                await waiter
                out("pong")
            elif command == "close":
                await ws.close(code=int(rest))
            elif command == "wait-close":
                break
        except websockets.exceptions.ConnectionClosed:
            break
    await task


CANNED = {
    "403": b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n",
    "garbage": b"\x00\x01garbage that is no HTTP at all\r\n\r\n",
}


async def run_server(args):
    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.minimum_version = ssl.TLSVersion.TLSv1_2
        context.load_cert_chain(args.cert, args.key)

    if args.answer == "ok":
        async def echo(ws, path=None):
            try:
                async for message in ws:
                    if isinstance(message, str):
                        out("text " + message)
                    else:
                        out("binary " + message.hex())
                    await ws.send(message)
            except websockets.exceptions.ConnectionClosed:
                pass
            out("closed %s" % ws.close_code)

        server = await websockets.serve(echo, "127.0.0.1", 0, ssl=context, ping_interval=None,
                                        compression=None, max_size=1 << 20)
        out("port %d" % server.sockets[0].getsockname()[1])
        await asyncio.Future()
        return

    async def canned(reader, writer):
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = await reader.read(4096)
            if not chunk:
                return
            head += chunk
        if args.answer == "wrong-accept":
            key = b""
            for line in head.split(b"\r\n"):
                if line.lower().startswith(b"sec-websocket-key:"):
                    key = line.split(b":", 1)[1].strip()
            accept = base64.b64encode(hashlib.sha1(key + b"x").digest())
            writer.write(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                         b"Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + b"\r\n\r\n")
        else:
            writer.write(CANNED[args.answer])
        await writer.drain()
        out("answered")
        await reader.read()
        writer.close()

    server = await asyncio.start_server(canned, "127.0.0.1", 0, ssl=context)
    out("port %d" % server.sockets[0].getsockname()[1])
    await asyncio.Future()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["client", "server"])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--origin")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--answer", default="ok", choices=["ok", "403", "garbage", "wrong-accept"])
    args = parser.parse_args()
    try:
        asyncio.run(run_client(args) if args.mode == "client" else run_server(args))
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
