#!/usr/bin/env python3
"""Wraps a linked ELF32 test guest into an ELF64 x86-64 executable.

The guest's code stays 32-bit (a Multiboot kernel is entered in protected
mode); only the container changes. The input's first loaded segment must
start with the file's own headers at its load address, as vxguest_mb.ld
lays it out: its bytes become one section at file offset 0x1000 of the
output, so that the Multiboot header inside keeps telling the loader to
copy from there to the load address. The symbols are carried over with
their values.

usage: elf32to64.py input.elf output.elf
"""
import struct
import sys

PAYLOAD_OFFSET = 0x1000
SHN_ABS = 0xFFF1


def section_headers(data):
    shoff, = struct.unpack_from("<I", data, 32)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 46)
    return [struct.unpack_from("<10I", data, shoff + i * shentsize) for i in range(shnum)]


def main(source, target):
    data = open(source, "rb").read()
    if data[:4] != b"\x7fELF" or data[4] != 1:
        sys.exit("%s: not an ELF32 file" % source)
    entry, phoff = struct.unpack_from("<II", data, 24)
    phentsize, phnum = struct.unpack_from("<HH", data, 42)
    loads = [struct.unpack_from("<8I", data, phoff + i * phentsize) for i in range(phnum)]
    loads = [p for p in loads if p[0] == 1]
    if len(loads) != 1 or loads[0][1] != 0:
        sys.exit("%s: needs one loaded segment that starts at file offset 0" % source)
    _, _, vaddr, _, filesz, memsz, _, _ = loads[0]
    payload = data[:filesz]

    sections = section_headers(data)
    symtab = next(s for s in sections if s[1] == 2)
    strtab = sections[symtab[6]]
    names = data[strtab[4]:strtab[4] + strtab[5]]
    symbols = b""
    for at in range(symtab[4], symtab[4] + symtab[5], 16):
        name, value, size, info, other, shndx = struct.unpack_from("<IIIBBH", data, at)
        # Every defined symbol lives in the one section of the output.
        index = shndx if shndx in (0, SHN_ABS) else 1
        symbols += struct.pack("<IBBHQQ", name, info, other, index, value, size)

    shstr = b"\0.text\0.symtab\0.strtab\0.shstrtab\0"
    layout = PAYLOAD_OFFSET + len(payload)
    symoff = (layout + 7) & ~7
    stroff = symoff + len(symbols)
    shstroff = stroff + len(names)
    shoff = (shstroff + len(shstr) + 7) & ~7

    out = bytearray(shoff + 5 * 64)
    ident = b"\x7fELF" + bytes([2, 1, 1, 0]) + bytes(8)
    out[0:64] = ident + struct.pack("<HHIQQQIHHHHHH", 2, 62, 1, entry, 64, shoff, 0, 64, 56, 1, 64, 5, 4)
    out[64:120] = struct.pack("<IIQQQQQQ", 1, 7, PAYLOAD_OFFSET, vaddr, vaddr, len(payload), memsz, 0x1000)
    out[PAYLOAD_OFFSET:layout] = payload
    out[symoff:stroff] = symbols
    out[stroff:shstroff] = names
    out[shstroff:shstroff + len(shstr)] = shstr
    heads = [
        bytes(64),
        struct.pack("<IIQQQQIIQQ", 1, 1, 6, vaddr, PAYLOAD_OFFSET, len(payload), 0, 0, 16, 0),
        struct.pack("<IIQQQQIIQQ", 7, 2, 0, 0, symoff, len(symbols), 3, 1, 8, 24),
        struct.pack("<IIQQQQIIQQ", 15, 3, 0, 0, stroff, len(names), 0, 0, 1, 0),
        struct.pack("<IIQQQQIIQQ", 23, 3, 0, 0, shstroff, len(shstr), 0, 0, 1, 0),
    ]
    out[shoff:] = b"".join(heads)
    open(target, "wb").write(out)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
