#!/usr/bin/env python3
"""Writes a cpio (newc) initramfs with a static busybox and an init script.

    mkinitramfs.py OUT BUSYBOX INIT [DEST=SOURCE ...]

The archive holds /bin/busybox, /init and the empty directories the script
mounts on, and each SOURCE file at DEST (its directories made); nothing else
of a distribution.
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
               ("bin/busybox", stat.S_IFREG | 0o755, busybox_bytes), ("init", stat.S_IFREG | 0o755, init_bytes)]
    made = {name for name, _, _ in entries}
    for extra in sys.argv[4:]:
        dest, source = extra.split("=", 1)
        parts = dest.split("/")
        for i in range(1, len(parts)):
            directory = "/".join(parts[:i])
            if directory not in made:
                made.add(directory)
                entries.append((directory, stat.S_IFDIR | 0o755, b""))
        with open(source, "rb") as f:
            entries.append((dest, stat.S_IFREG | 0o644, f.read()))
    entries.append(("TRAILER!!!", 0, b""))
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
