#!/usr/bin/env python3
"""Packs a 64 KB virtual BIOS body: the SHA-256 digest of the body, then
the body, 65568 bytes in all."""
import hashlib
import sys

body = open(sys.argv[1], "rb").read()
if len(body) != 0x10000:
    sys.exit(f"{sys.argv[1]}: {len(body)} bytes, not 65536")
open(sys.argv[2], "wb").write(hashlib.sha256(body).digest() + body)
