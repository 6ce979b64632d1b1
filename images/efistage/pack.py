#!/usr/bin/env python3
"""Packs the EFI boot stage: the SHA-256 digest of the PE image, then the
image itself."""
import hashlib
import sys

body = open(sys.argv[1], "rb").read()
if len(body) < 4096 or body[:2] != b"MZ":
    sys.exit(f"{sys.argv[1]}: {len(body)} bytes, not a PE image of at least 4 KB")
open(sys.argv[2], "wb").write(hashlib.sha256(body).digest() + body)
