#!/usr/bin/env python3
"""Writes a cpio (newc) initramfs with a static busybox and an init script.

    mkinitramfs.py OUT BUSYBOX INIT

The archive holds /bin/busybox, /init and the empty directories the script
mounts on; nothing else of a distribution.
"""
import stat
import sys


def entry(name, mode, data, inode):
    encoded = name.encode() + b"\0"
    fields = [inode, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(encoded), 0]
    return ("070701" + "".join("%08X" % v for v in fields)).encode() + encoded, data


def main():
    out, busybox, init = sys.argv[1:4]
    with open(busybox, "rb") as f:
        busybox_bytes = f.read()
    with open(init, "rb") as f:
        init_bytes = f.read()
    entries = [("bin", stat.S_IFDIR | 0o755, b""), ("dev", stat.S_IFDIR | 0o755, b""),
               ("proc", stat.S_IFDIR | 0o755, b""), ("sys", stat.S_IFDIR | 0o755, b""),
               ("bin/busybox", stat.S_IFREG | 0o755, busybox_bytes), ("init", stat.S_IFREG | 0o755, init_bytes),
               ("TRAILER!!!", 0, b"")]
    archive = bytearray()
    for inode, (name, mode, data) in enumerate(entries, start=1):
        header, body = entry(name, mode, data, inode)
        archive += header
        archive += b"\0" * (-len(archive) % 4)
        archive += body
        archive += b"\0" * (-len(archive) % 4)
    with open(out, "wb") as f:
        f.write(archive)


if __name__ == "__main__":
    main()
