#!/usr/bin/env python3
"""Makes the configuration-space fixtures of tests/unit/vpci/fixtures/.

Builds the small Multiboot program next to this script (pci_dump.c,
entry.S, pci_dump.ld), boots it under qemu-system-x86_64 -machine q35 with
one device of each kind at a fixed slot, and writes one fixture per device
from what it prints on COM1: the configuration space (4 KB for an Express
function) as the firmware left it, and the mask each BAR answered to a
write of all ones.

The fixtures are generated once and committed; the host tests only read
them. To regenerate (gcc with -m32, ld and QEMU needed):

    python3 tools/pci_dump/dump.py [--out tests/unit/vpci/fixtures]

Fixture format: '#' comment lines; 'location BB:DD.F'; 'bar N MASK' per
BAR register (hex, as read back after the write of all ones); 'cfg OFF: '
and sixteen hex bytes per row.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

# name -> (slot, -device argument)
DEVICES = [
    ("e1000e", 2, "e1000e,netdev=n0,addr=2"),
    ("nvme", 3, "nvme,serial=x,drive=nv,addr=3"),
    ("ich9-ahci", 4, "ich9-ahci,addr=4"),
    ("pcie-root-port", 5, "pcie-root-port,id=rp1,chassis=1,addr=5"),
]

CFLAGS = ["-m32", "-ffreestanding", "-fno-builtin", "-fno-pie", "-O2", "-Wall", "-Wextra", "-Werror",
          "-fno-stack-protector", "-fno-asynchronous-unwind-tables", "-mgeneral-regs-only"]


def build(work):
    c = os.path.join(work, "pci_dump.o")
    s = os.path.join(work, "entry.o")
    elf = os.path.join(work, "pci_dump.elf")
    subprocess.run(["gcc"] + CFLAGS + ["-c", os.path.join(HERE, "pci_dump.c"), "-o", c], check=True)
    subprocess.run(["gcc", "-m32", "-c", os.path.join(HERE, "entry.S"), "-o", s], check=True)
    subprocess.run(["ld", "-m", "elf_i386", "-z", "noexecstack", "--no-warn-rwx-segments", "-T",
                    os.path.join(HERE, "pci_dump.ld"), s, c, "-o", elf], check=True)
    return elf


def parse(text):
    functions = {}
    current = None
    for line in text.splitlines():
        line = line.strip()
        m = re.match(r"function ([0-9a-f]{2}):([0-9a-f]{2})\.([0-7]) length ([0-9a-f]+)$", line)
        if m:
            current = {"location": (int(m[1], 16), int(m[2], 16), int(m[3], 16)), "bars": [], "rows": []}
            continue
        if current is None:
            continue
        if line.startswith("cfg "):
            current["rows"].append(line)
        elif line.startswith("bar "):
            current["bars"].append(line)
        elif line == "end":
            functions[current["location"]] = current
            current = None
    return functions


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", default=os.path.join(ROOT, "tests", "unit", "vpci", "fixtures"))
    ap.add_argument("--qemu", default="qemu-system-x86_64")
    args = ap.parse_args()

    version = subprocess.run([args.qemu, "--version"], capture_output=True, text=True, check=True)
    version = version.stdout.splitlines()[0].strip()
    with tempfile.TemporaryDirectory() as work:
        elf = build(work)
        disk = os.path.join(work, "nvme.img")
        with open(disk, "wb") as f:
            f.truncate(64 * 1024)
        serial = os.path.join(work, "com1.txt")
        command = [args.qemu, "-machine", "q35", "-m", "128", "-nodefaults", "-display", "none", "-no-reboot",
                   "-serial", "file:" + serial, "-device", "isa-debug-exit,iobase=0xf4,iosize=4",
                   "-netdev", "user,id=n0", "-drive", "if=none,id=nv,format=raw,file=" + disk,
                   "-kernel", elf]
        for _, _, dev in DEVICES:
            command += ["-device", dev]
        # isa-debug-exit ends QEMU with status 1 for the value 0.
        run = subprocess.run(command, timeout=120)
        if run.returncode != 1:
            sys.exit("qemu ended with %d" % run.returncode)
        with open(serial, encoding="ascii", errors="replace") as f:
            functions = parse(f.read())
        # The temporary directory's name says nothing about the dump.
        shown = " ".join(command).replace(work + "/", "")
    os.makedirs(args.out, exist_ok=True)
    for name, slot, _ in DEVICES:
        fn = functions.get((0, slot, 0))
        if fn is None:
            sys.exit("no function at 00:%02x.0 for %s" % (slot, name))
        path = os.path.join(args.out, name + ".txt")
        with open(path, "w", encoding="ascii") as f:
            f.write("# %s configuration space and BAR size masks, dumped by tools/pci_dump/dump.py\n" % name)
            f.write("# %s\n" % version)
            f.write("# %s\n" % shown)
            f.write("location 00:%02x.0\n" % slot)
            for line in fn["bars"]:
                f.write(line + "\n")
            for line in fn["rows"]:
                f.write(line + "\n")
        print("wrote", path)


if __name__ == "__main__":
    main()
