#!/usr/bin/python3
"""Independent ChaCha20-Poly1305 peer for interop tests.

Payload layout: ciphertext, then the nonce as a 12-byte little-endian
unsigned integer, then the 16-byte tag. No associated data.

  chacha_peer.py encrypt KEY_HEX FIRST_NONCE PLAIN_HEX...
      one sealed payload (hex) per line; the nonce starts at FIRST_NONCE
      (decimal) and grows by one per payload.
  chacha_peer.py decrypt KEY_HEX PAYLOAD_HEX...
      per payload one line: "NONCE PLAIN_HEX" (nonce in decimal), or "FAIL".
"""
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

NONCE = 12
TAG = 16


def encrypt(aead, first_nonce, plains):
    nonce = first_nonce
    for plain in plains:
        nonce_bytes = nonce.to_bytes(NONCE, "little")
        sealed = aead.encrypt(nonce_bytes, bytes.fromhex(plain), None)
        ciphertext, tag = sealed[:-TAG], sealed[-TAG:]
        print((ciphertext + nonce_bytes + tag).hex())
        nonce += 1


def decrypt(aead, payloads):
    for payload in payloads:
        data = bytes.fromhex(payload)
        if len(data) < NONCE + TAG:
            print("FAIL")
            continue
        ciphertext = data[: -NONCE - TAG]
        nonce_bytes = data[-NONCE - TAG : -TAG]
        tag = data[-TAG:]
        try:
            plain = aead.decrypt(nonce_bytes, ciphertext + tag, None)
        except InvalidTag:
            print("FAIL")
            continue
        print(int.from_bytes(nonce_bytes, "little"), plain.hex())


def main(argv):
    if len(argv) < 3 or argv[1] not in ("encrypt", "decrypt"):
        print(__doc__, file=sys.stderr)
        return 2
    aead = ChaCha20Poly1305(bytes.fromhex(argv[2]))
    if argv[1] == "encrypt":
        encrypt(aead, int(argv[3]), argv[4:])
    else:
        decrypt(aead, argv[3:])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
