#!/usr/bin/env python3
"""Wraps a flat binary into a "B000FF" record image for the Windows CE
loader: the header with the image start and length, the binary cut into
records of at most RECORD bytes at their load addresses, each with the byte
sum of its data, and the end record whose length field is the entry point.

usage: ce_image.py BINARY LOAD_ADDRESS IMAGE_START ENTRY OUTPUT
"""
import struct
import sys

RECORD = 0x400


def main():
    binary, load, start, entry, output = sys.argv[1:6]
    data = open(binary, "rb").read()
    load, start, entry = int(load, 0), int(start, 0), int(entry, 0)
    out = bytearray(b"B000FF\n")
    out += struct.pack("<II", start, load + len(data) - start)
    for at in range(0, len(data), RECORD):
        chunk = data[at:at + RECORD]
        out += struct.pack("<III", load + at, len(chunk), sum(chunk) & 0xFFFFFFFF)
        out += chunk
    out += struct.pack("<III", 0, entry, 0)
    open(output, "wb").write(out)


if __name__ == "__main__":
    main()
