#!/usr/bin/env python3
"""The boot modules of the unpack kernel test: the same 4 MB of text blocks
as a gzip member (with a name field) and as a zip archive of one entry."""
import gzip
import io
import os
import sys
import zipfile

BLOCKS, BLOCK = 65536, 64


def data():
    out = bytearray()
    for i in range(BLOCKS):
        line = ("block %010u of the packed module, quorvane ktest" % i).encode()
        out += line + b"." * (BLOCK - 1 - len(line)) + b"\n"
    return bytes(out)


def main(out_dir):
    d = data()
    os.makedirs(out_dir, exist_ok=True)
    with open(os.path.join(out_dir, "unpack.gz"), "wb") as f:
        with gzip.GzipFile("unpack.img", "wb", 9, f, mtime=0) as g:
            g.write(d)
    b = io.BytesIO()
    with zipfile.ZipFile(b, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("unpack.img", d)
    with open(os.path.join(out_dir, "unpack.zip"), "wb") as f:
        f.write(b.getvalue())


if __name__ == "__main__":
    main(sys.argv[1])
