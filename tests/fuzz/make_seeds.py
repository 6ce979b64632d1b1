#!/usr/bin/env python3
"""Writes small seed inputs for the unpack fuzz targets: gzip members with
every optional header field, zip archives (stored, deflated, two entries) and
ustar archives, each into its own directory."""
import gzip
import io
import os
import random
import struct
import sys
import tarfile
import zipfile
import zlib


def raw_deflate(data, level=6):
    c = zlib.compressobj(level, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def gzip_member(data, flags=0, extra=b"", name=b"", comment=b"", level=6):
    h = bytearray(b"\x1f\x8b\x08" + bytes([flags]) + b"\0\0\0\0\0\x03")
    if flags & 4:
        h += struct.pack("<H", len(extra)) + extra
    if flags & 8:
        h += name + b"\0"
    if flags & 16:
        h += comment + b"\0"
    if flags & 2:
        h += struct.pack("<H", zlib.crc32(bytes(h)) & 0xFFFF)
    return bytes(h) + raw_deflate(data, level) + struct.pack("<II", zlib.crc32(data), len(data) & 0xFFFFFFFF)


def main(out):
    text = b"".join(b"line %d of a small kernel image\n" % i for i in range(60))
    seeds = {"gzip": [], "zip": [], "tar": []}
    seeds["gzip"] += [
        gzip_member(text),
        gzip_member(text, 4 | 8 | 16 | 2, b"AP\x02\0xy", b"vmlinuz", b"comment"),
        gzip_member(b"", 8, name=b"empty"),
        gzip_member(random.Random(1).randbytes(300), level=0),
        gzip.compress(text, mtime=0),
    ]
    for method in (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED):
        b = io.BytesIO()
        with zipfile.ZipFile(b, "w", method) as z:
            z.writestr("kernel", text)
        seeds["zip"].append(b.getvalue())
    b = io.BytesIO()
    with zipfile.ZipFile(b, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("a", text[:100])
        z.writestr("b", text[100:300])
        z.comment = b"archive comment"
    seeds["zip"].append(b.getvalue())
    for fmt in (tarfile.USTAR_FORMAT, tarfile.GNU_FORMAT):
        b = io.BytesIO()
        with tarfile.open(fileobj=b, mode="w", format=fmt) as t:
            for name, data in (("a", b""), ("b", b"x" * 512), ("c", b"y" * 513)):
                info = tarfile.TarInfo(name)
                info.size = len(data)
                t.addfile(info, io.BytesIO(data))
        seeds["tar"].append(b.getvalue())
    for kind, items in seeds.items():
        d = os.path.join(out, kind)
        os.makedirs(d, exist_ok=True)
        for i, data in enumerate(items):
            with open(os.path.join(d, "seed%d" % i), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main(sys.argv[1])
