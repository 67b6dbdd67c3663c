#!/usr/bin/python3
"""A KUFP streamer behind a lossy UDP relay, on loopback.

The streamer cuts a stream of frames into KUFP chunks (optionally sealed with
ChaCha20-Poly1305 from python3-cryptography: ciphertext, 12-byte
little-endian nonce, 16-byte tag, version-3 header with the encrypted flag).
It starts when the client's connect message reaches it through the relay.
The relay forwards the client's datagrams to the streamer unchanged and the
streamer's datagrams to the client with drops, duplicates and reordering
(seeded, so a run can be repeated).

Output, one item per line:
  PORT <relay port facing the client>
  F <seq> <frame id> <sha256 of the frame payload> <1 if every chunk got through>
  DONE
Each frame payload starts with its sequence number (u32 little-endian); the
media header is one byte, 0x01, before the payload in chunk 0. The last
--tail frames are sent without faults so that the client settles.
"""
import argparse
import hashlib
import random
import socket
import struct
import sys
import time

from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

CHUNK_PAYLOAD = 1189


def chunk_header(version, frame_type, frame_id, number, last, timestamp, encrypted):
    header = struct.pack("<BBHHI", version | (frame_type << 4), frame_id, number, last, timestamp)
    if version == 3:
        header += bytes([1 if encrypted else 0])
    return header


def build_stream(args, rng):
    aead = ChaCha20Poly1305(bytes.fromhex(args.key)) if args.key else None
    nonce = rng.getrandbits(80)
    frames = []
    for seq in range(args.frames + args.tail):
        payload = struct.pack("<I", seq) + rng.randbytes(rng.randint(1, args.max_size))
        body = b"\x01" + payload
        parts = [body[i : i + CHUNK_PAYLOAD] for i in range(0, len(body), CHUNK_PAYLOAD)]
        frame_type = 1 if seq == 0 else 2
        datagrams = []
        for number, part in enumerate(parts):
            header = chunk_header(3 if aead else 2, frame_type, seq % 256, number, len(parts) - 1,
                                  seq * 16666, aead is not None)
            if aead:
                nonce_bytes = nonce.to_bytes(12, "little")
                sealed = aead.encrypt(nonce_bytes, part, None)
                part = sealed[:-16] + nonce_bytes + sealed[-16:]
                nonce += 1
            datagrams.append(header + part)
        frames.append((seq, hashlib.sha256(payload).hexdigest(), datagrams))
    return frames


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--key", default="")
    parser.add_argument("--frames", type=int, default=300)
    parser.add_argument("--tail", type=int, default=10)
    parser.add_argument("--max-size", type=int, default=6000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--drop", type=float, default=0.05)
    parser.add_argument("--duplicate", type=float, default=0.05)
    parser.add_argument("--reorder", type=float, default=0.1)
    parser.add_argument("--depth", type=int, default=3)
    args = parser.parse_args()
    rng = random.Random(args.seed)

    client_side = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    client_side.bind(("127.0.0.1", 0))
    upstream = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    upstream.bind(("127.0.0.1", 0))
    stream_sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    stream_sock.bind(("127.0.0.1", 0))
    for sock in (client_side, upstream, stream_sock):
        sock.settimeout(10)
    print("PORT", client_side.getsockname()[1], flush=True)

    frames = build_stream(args, rng)
    faulty = sum(len(d) for seq, _, d in frames if 0 < seq < args.frames)
    first_clean = sum(len(d) for seq, _, d in frames if seq == 0)

    # The client's connect message goes to the streamer through the relay.
    connect, client = client_side.recvfrom(2048)
    upstream.sendto(connect, stream_sock.getsockname())
    stream_sock.recvfrom(2048)
    outgoing = [datagram for _, _, datagrams in frames for datagram in datagrams]

    delivered = {}  # (seq, chunk number) -> True
    index_to_chunk = []
    for seq, _, datagrams in frames:
        for number in range(len(datagrams)):
            index_to_chunk.append((seq, number))

    held = []  # [datagrams still to wait, datagram, key]

    def send(datagram, key):
        client_side.sendto(datagram, client)
        delivered[key] = True

    total = len(index_to_chunk)
    for index in range(total):
        # The streamer sends one datagram, the relay takes it; paced so that
        # no socket buffer on the way overflows.
        stream_sock.sendto(outgoing[index], upstream.getsockname())
        datagram, _ = upstream.recvfrom(4096)
        time.sleep(0.0001)
        key = index_to_chunk[index]
        if first_clean <= index < first_clean + faulty:
            roll = rng.random()
            if roll < args.drop:
                pass
            elif roll < args.drop + args.reorder:
                held.append([rng.randint(1, args.depth), datagram, key])
            else:
                send(datagram, key)
                if rng.random() < args.duplicate:
                    send(datagram, key)
        else:
            for entry in held:
                entry[0] = 0
            send(datagram, key) if not held else held.append([0, datagram, key])
        still = []
        for entry in held:
            entry[0] -= 1
            if entry[0] < 0:
                send(entry[1], entry[2])
            else:
                still.append(entry)
        held = still
    for entry in held:
        send(entry[1], entry[2])

    for seq, digest, datagrams in frames:
        whole = all((seq, number) in delivered for number in range(len(datagrams)))
        print("F", seq, seq % 256, digest, 1 if whole else 0, flush=True)
    print("DONE", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
