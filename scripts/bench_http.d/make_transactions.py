#!/usr/bin/env python3
"""Writes N signed system transfers as POST /transaction JSON bodies, one per line.

The sender is the Ed25519 key of the 32-byte seed given in hex; nonces run 0..N-1, so every body
is distinct and every signature valid. The signed message is the node's transaction message:
the instruction list (u64 count; per instruction: program id index byte, accounts and data as
u64-length byte strings), the account keys (32 bytes each) and the nonce (u64 little-endian).
"""
import argparse
import struct

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat


def byte_string(b: bytes) -> bytes:
    return struct.pack("<Q", len(b)) + b


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--seed", required=True, help="64 hex digits")
    ap.add_argument("--count", type=int, default=20000)
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    key = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(a.seed))
    sender = key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    receiver = bytes([0x22] * 32)
    system = bytes(32)
    keys = [sender, receiver, system]
    as_list = lambda b: "[" + ",".join(str(x) for x in b) + "]"
    with open(a.out, "w") as out:
        for nonce in range(a.count):
            data = bytes([0]) + struct.pack("<Q", 1 + nonce % 1000)
            accounts = bytes([0, 1])
            message = (struct.pack("<Q", 1) + bytes([2]) + byte_string(accounts) + byte_string(data)
                       + b"".join(keys) + struct.pack("<Q", nonce))
            sig = key.sign(message)
            out.write('{"signatures":[%s],"account_keys":[%s],"instructions":[[2,%s,%s]],"nonce":%d}\n' % (
                as_list(sig), ",".join(as_list(k) for k in keys), as_list(accounts), as_list(data), nonce))
    print(sender.hex())


if __name__ == "__main__":
    main()
