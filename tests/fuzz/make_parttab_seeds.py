#!/usr/bin/env python3
"""Writes seed disks for the partition-table fuzz target into the folder given:
an MBR with an extended chain of two logical partitions and a GPT with three
entries on 64 sectors. Each seed starts with the target's option byte."""
import os
import struct
import sys
import zlib

SECTOR = 512
SECTORS = 64


def mbr_entry(kind, start, count):
    return struct.pack('<B3sB3sII', 0, b'\0\0\0', kind, b'\0\0\0', start, count)


def table(entries):
    body = b''.join(entries).ljust(64, b'\0')
    return b'\0' * 446 + body + b'\x55\xaa'


def mbr_disk():
    disk = bytearray(SECTOR * SECTORS)
    disk[0:SECTOR] = table([mbr_entry(0x83, 4, 8), mbr_entry(0x05, 16, 32), mbr_entry(0x0C, 48, 8)])
    disk[16 * SECTOR:17 * SECTOR] = table([mbr_entry(0x83, 2, 4), mbr_entry(0x05, 8, 8)])
    disk[24 * SECTOR:25 * SECTOR] = table([mbr_entry(0x82, 2, 4)])
    return bytes(disk)


def gpt_header(my, alternate, entries_lba, array_crc):
    fields = [b'EFI PART', 0x00010000, 92, 0, 0, my, alternate, 6, SECTORS - 6, b'\x11' * 16, entries_lba, 4, 128,
              array_crc]
    head = struct.pack('<8sIIII QQQQ 16sQIII'.replace(' ', ''), *fields)
    crc = zlib.crc32(head)
    head = head[:16] + struct.pack('<I', crc) + head[20:]
    return head.ljust(SECTOR, b'\0')


def gpt_disk():
    linux = bytes.fromhex('AF3DC60F838472478E793D69D8477DE4')
    esp = bytes.fromhex('28732AC11FF8D211BA4B00A0C93EC93B')
    entries = b''.join(struct.pack('<16s16sQQQ', t, bytes([i + 1]) * 16, s, e, 0).ljust(128, b'\0')
                       for i, (t, s, e) in enumerate([(linux, 6, 20), (esp, 21, 40), (linux, 41, 57)]))
    entries = entries.ljust(SECTOR, b'\0')
    crc = zlib.crc32(entries)
    disk = bytearray(SECTOR * SECTORS)
    disk[0:SECTOR] = table([mbr_entry(0xEE, 1, SECTORS - 1)])
    disk[SECTOR:2 * SECTOR] = gpt_header(1, SECTORS - 1, 2, crc)
    disk[2 * SECTOR:3 * SECTOR] = entries
    disk[(SECTORS - 2) * SECTOR:(SECTORS - 1) * SECTOR] = entries
    disk[(SECTORS - 1) * SECTOR:] = gpt_header(SECTORS - 1, 1, SECTORS - 2, crc)
    return bytes(disk)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, disk in (('mbr', mbr_disk()), ('gpt', gpt_disk())):
        for option in (0, 1, 2, 4, 8):
            with open(os.path.join(out, f'{name}_{option}'), 'wb') as f:
                f.write(bytes([option]) + disk)


if __name__ == '__main__':
    main()
