#!/usr/bin/env python3
"""Sets an option ROM's last byte so that its bytes sum to 0 (mod 256)."""
import sys


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: rom_checksum.py IN.bin OUT.bin")
    with open(sys.argv[1], "rb") as f:
        rom = bytearray(f.read())
    if len(rom) == 0 or len(rom) % 512 != 0 or rom[0:2] != b"\x55\xaa" or rom[2] * 512 != len(rom):
        sys.exit("rom_checksum.py: not an option ROM image")
    rom[-1] = (-sum(rom[:-1])) & 0xFF
    with open(sys.argv[2], "wb") as f:
        f.write(rom)


if __name__ == "__main__":
    main()
