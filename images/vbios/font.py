#!/usr/bin/env python3
"""Writes the virtual BIOS's 8x16 font: 256 glyphs of 16 bytes in code page
437 order, taken from a PSF console font (gzip or plain) through its Unicode
table.

    font.py FONT.psf[.gz] OUT.bin

A code point the font lacks gets an empty glyph; a font that is not 8x16 or
that lacks the letters and digits is refused."""
import gzip
import sys

# Code page 437 puts pictures on the control codes 0x01-0x1F and 0x7F.
CONTROL_PICTURES = [
    0x0000, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
]


def cp437(code):
    if code < 0x20:
        return CONTROL_PICTURES[code]
    if code == 0x7F:
        return 0x2302
    return ord(bytes([code]).decode("cp437"))


def parse_psf1(data):
    mode, height = data[2], data[3]
    count = 512 if mode & 1 else 256
    glyphs = [data[4 + i * height:4 + (i + 1) * height] for i in range(count)]
    table = {}
    if mode & 2:
        pos = 4 + count * height
        for index in range(count):
            while True:
                cp = int.from_bytes(data[pos:pos + 2], "little")
                pos += 2
                if cp == 0xFFFF:
                    break
                if cp != 0xFFFE:
                    table.setdefault(cp, index)
    return 8, height, glyphs, table


def parse_psf2(data):
    header = [int.from_bytes(data[i:i + 4], "little") for i in range(0, 32, 4)]
    _, _, size, flags, count, bytes_per_glyph, height, width = header
    glyphs = [data[size + i * bytes_per_glyph:size + (i + 1) * bytes_per_glyph]
              for i in range(count)]
    table = {}
    if flags & 1:
        pos = size + count * bytes_per_glyph
        for index in range(count):
            end = data.index(b"\xff", pos)
            entry = data[pos:end]
            pos = end + 1
            # Sequences after 0xFE name combined glyphs; only the single
            # code points before them count here.
            for cp in entry.split(b"\xfe")[0].decode("utf-8"):
                table.setdefault(ord(cp), index)
    return width, height, glyphs, table


def main():
    raw = open(sys.argv[1], "rb").read()
    if raw[:2] == b"\x1f\x8b":
        raw = gzip.decompress(raw)
    if raw[:2] == b"\x36\x04":
        width, height, glyphs, table = parse_psf1(raw)
    elif raw[:4] == b"\x72\xb5\x4a\x86":
        width, height, glyphs, table = parse_psf2(raw)
    else:
        sys.exit(f"{sys.argv[1]}: not a PSF font")
    if width != 8 or height != 16:
        sys.exit(f"{sys.argv[1]}: {width}x{height} glyphs, not 8x16")
    if not table:
        sys.exit(f"{sys.argv[1]}: no Unicode table")
    for needed in "AZaz09":
        if ord(needed) not in table:
            sys.exit(f"{sys.argv[1]}: no glyph for {needed!r}")
    out = bytearray()
    for code in range(256):
        index = table.get(cp437(code)) if code else None
        out += glyphs[index][:16] if index is not None else bytes(16)
    open(sys.argv[2], "wb").write(out)


main()
