#!/usr/bin/env python3
"""Puts the 256-byte header in front of a control module body.

The image is the header (SHA-256 digest of everything behind it, the two
magic words, build number, entry offset in the guest copy, 64-bit flag and
two texts) followed by the body, padded with zero bytes so that the guest
copy (image size - 208, in whole pages) has no wasted tail.
"""

import argparse
import hashlib
import struct
import sys

MAGIC1 = 0x280368EA
MAGIC2 = 0xF77E385F
HEADER = 224          # the body starts here in the image
GUEST_OFFSET = 16     # ... and here in the guest copy
PAGE = 4096


def pack(body, build, entry, is64, text1, text2):
    # Body length such that image size - 208 is a whole number of pages.
    size = len(body) + GUEST_OFFSET
    padded = (size + PAGE - 1) // PAGE * PAGE - GUEST_OFFSET
    body = body + bytes(padded - len(body))
    fields = struct.pack("<III32sIIIII", 0, MAGIC1, MAGIC2, bytes(32), build, entry, 0, 1 if is64 else 0, 0)
    texts = text1.encode().ljust(64, b"\0")[:64] + text2.encode().ljust(64, b"\0")[:64]
    rest = fields + texts
    assert 32 + len(rest) == HEADER
    rest += body
    return hashlib.sha256(rest).digest() + rest


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("body")
    p.add_argument("output")
    p.add_argument("--build", type=int, required=True)
    p.add_argument("--entry", type=lambda v: int(v, 0), default=GUEST_OFFSET,
                   help="entry offset counted from the start of the guest copy")
    p.add_argument("--64bit", dest="is64", action="store_true")
    p.add_argument("--text1", default="")
    p.add_argument("--text2", default="")
    opts = p.parse_args()
    with open(opts.body, "rb") as f:
        body = f.read()
    if not body:
        sys.exit("empty module body")
    image = pack(body, opts.build, opts.entry, opts.is64, opts.text1, opts.text2)
    with open(opts.output, "wb") as f:
        f.write(image)


if __name__ == "__main__":
    main()
