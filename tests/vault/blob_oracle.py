"""Reads a version-2 blob with PyNaCl alone: the STREAM nonces, the final flag, the tags.

Usage: blob_oracle.py BLOB KEY_HEX AD_HEX OUT ; prints "ok" and writes the plaintext, or "ERROR".
"""
import sys

from nacl.bindings import crypto_aead_xchacha20poly1305_ietf_decrypt as aead_open
from nacl.exceptions import CryptoError


def main():
    blob_path, key, ad, out_path = sys.argv[1], bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3]), sys.argv[4]
    data = open(blob_path, "rb").read()
    if data[0] != 2:
        print("ERROR")
        return
    prefix, at, segments = data[1:20], 52, []
    while at < len(data):
        n = int.from_bytes(data[at : at + 4], "little")
        segments.append(data[at + 4 : at + 4 + n])
        at += 4 + n
    plain = b""
    try:
        for i, seg in enumerate(segments):
            last = 1 if i == len(segments) - 1 else 0
            nonce = prefix + i.to_bytes(4, "big") + bytes([last])
            plain += aead_open(seg, ad, nonce, key)
    except CryptoError:
        print("ERROR")
        return
    open(out_path, "wb").write(plain)
    print("ok")


main()
