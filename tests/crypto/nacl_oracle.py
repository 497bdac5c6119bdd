"""An independent reader and writer of the vault formats, built on PyNaCl, for the oracle tests.

Usage: nacl_oracle.py OPERATION HEX... ; prints the result in hex, or ERROR.
"""
import sys

from nacl.bindings import (
    crypto_aead_xchacha20poly1305_ietf_decrypt as aead_open,
    crypto_aead_xchacha20poly1305_ietf_encrypt as aead_seal,
)
from nacl.exceptions import CryptoError
from nacl.utils import random

PATH_LABEL = b"vellumly/path/v1"


def seal_v1(key, plaintext, ad):
    nonce = random(24)
    return b"\x01" + nonce + aead_seal(plaintext, ad, nonce, key)


def open_v1(key, sealed, ad):
    if len(sealed) <= 40 or sealed[0] != 1:
        raise ValueError("format")
    return aead_open(sealed[25:], ad, sealed[1:25], key)


def main():
    op, args = sys.argv[1], [bytes.fromhex(a) for a in sys.argv[2:]]
    try:
        if op == "seal_v1":
            key, plaintext, ad = args
            out = seal_v1(key, plaintext, ad)
        elif op == "open_v1":
            key, sealed, ad = args
            out = open_v1(key, sealed, ad)
        elif op == "seal_path":
            key, path = args
            n = len(path)
            padded = (n + 65) & 0x1FFC0
            plain = n.to_bytes(2, "little") + path + bytes(padded - 2 - n)
            out = seal_v1(key, plain, PATH_LABEL)
        elif op == "open_path":
            key, sealed = args
            plain = open_v1(key, sealed, PATH_LABEL)
            n = int.from_bytes(plain[:2], "little")
            out = plain[2 : 2 + n]
        elif op == "seal_blob":
            key, content, ad, commitment = args
            nonce = random(24)
            out = b"\x01" + nonce + commitment + aead_seal(content, ad, nonce, key)
        elif op == "open_blob":
            # The commitment (bytes 25-56) is checked by the BLAKE3 oracle, not here.
            key, blob, ad = args
            out = aead_open(blob[57:], ad, blob[1:25], key)
        else:
            raise SystemExit("unknown operation " + op)
    except (CryptoError, ValueError):
        print("ERROR")
        return
    print(out.hex())


main()
