#!/usr/bin/env python3
"""Writes the seed inputs of the image-reader fuzz targets: the ELF, PE and
TE fixtures as they are, and a few LZ streams (each behind the two-byte
output capacity the LZ target reads first)."""
import os
import shutil
import struct
import sys


def lz_seeds():
    marker = 0xFE
    return {
        "literals": bytes([marker]) + b"quorvane",
        "escaped": bytes([marker, ord("a"), marker, 0, ord("b")]),
        "run": bytes([marker, ord("x"), marker, 0x87, 0x68, 0x01]),
        "pair": bytes([marker, ord("a"), ord("b"), marker, 0x05, 0x02]),
        "long_numbers": bytes([marker, ord("q"), marker, 0x80, 0x80, 0x80, 0x80, 0x02, 0x81, 0x80, 0x00]),
    }


def main(fixtures, out):
    groups = {"elf": ["elf32.elf", "elf64.elf"], "pe": ["pe64.efi", "pe32.efi", "te64.efi", "te32.efi"]}
    for group, names in groups.items():
        os.makedirs(os.path.join(out, group), exist_ok=True)
        for name in names:
            shutil.copyfile(os.path.join(fixtures, name), os.path.join(out, group, name))
    os.makedirs(os.path.join(out, "lz"), exist_ok=True)
    for name, stream in lz_seeds().items():
        with open(os.path.join(out, "lz", name), "wb") as f:
            f.write(struct.pack("<H", 2048) + stream)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
