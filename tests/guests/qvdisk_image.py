#!/usr/bin/env python3
"""Assembles the disk test image: an MBR whose second entry (index 1) is a
Linux partition from LBA 2048, with the boot sector, its two data sectors
and its further code (qvdisk_boot.bin) at the partition's start; the rest
is zeros."""
import struct
import sys

PART_LBA = 2048
PART_SECTORS = 4096
PART_INDEX = 1
PART_TYPE = 0x83
SECTOR = 512


def mbr():
    sector = bytearray(SECTOR)
    # A marker where the boot code would be: nothing executes the MBR.
    sector[0:16] = b"QVDISK MBR\0\0\0\0\0\0"
    entry = struct.pack("<B3sB3sII", 0x80, b"\xff\xff\xff", PART_TYPE, b"\xff\xff\xff", PART_LBA, PART_SECTORS)
    offset = 0x1BE + 16 * PART_INDEX
    sector[offset:offset + 16] = entry
    sector[510:512] = b"\x55\xaa"
    return bytes(sector)


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: qvdisk_image.py BOOT.bin IMAGE")
    with open(sys.argv[1], "rb") as f:
        boot = f.read()
    if len(boot) > PART_SECTORS * SECTOR or boot[510:512] != b"\x55\xaa":
        sys.exit("qvdisk_image.py: bad boot sector file")
    image = bytearray((PART_LBA + PART_SECTORS) * SECTOR)
    image[0:SECTOR] = mbr()
    start = PART_LBA * SECTOR
    image[start:start + len(boot)] = boot
    with open(sys.argv[2], "wb") as f:
        f.write(image)


if __name__ == "__main__":
    main()
