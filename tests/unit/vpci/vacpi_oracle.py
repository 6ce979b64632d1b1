#!/usr/bin/env python3
"""The guest ACPI tables against acpica-tools: every table the builder and
the AML encoder make must disassemble under iasl without errors or bad
checksums, with the fields checked below, and acpiexec must load the DSDT
and the PCI SSDT and give each test method its expected result."""
import os
import re
import subprocess
import sys
import tempfile


def run(cmd, cwd):
    p = subprocess.run(cmd, cwd=cwd, capture_output=True, text=True, timeout=240)
    return p.returncode, p.stdout + p.stderr


def fail(msg):
    print("FAIL:", msg)
    sys.exit(1)


def disassemble(name, cwd):
    rc, out = run(["iasl", "-d", name], cwd)
    if rc != 0 or re.search(r"\bError\b|Invalid checksum|Incorrect checksum|Invalid .*length", out, re.I):
        fail(f"iasl -d {name}:\n{out}")
    with open(os.path.join(cwd, os.path.splitext(name)[0] + ".dsl"), errors="replace") as f:
        return f.read()


def field(dsl, label):
    m = re.search(r"\[[0-9A-F]{3}h \d{4}\s+\d+\]\s+" + re.escape(label) + r"\s*:\s*([0-9A-Fa-f]+)", dsl)
    if not m:
        fail(f"no field {label!r} in the disassembly")
    return int(m.group(1), 16)


def main():
    generator = sys.argv[1]
    with tempfile.TemporaryDirectory() as work:
        rc, out = run([generator, work], work)
        if rc != 0:
            fail(f"generator failed: {out}")

        for name in ["facs.dat", "hpet.dat", "mcfg.dat"]:
            disassemble(name, work)
        for name in ["dsdt.dat", "ssdt.dat", "aml_dsdt.aml", "pci_ssdt.aml"]:
            dsl = disassemble(name, work)
            if "Checksum" in dsl and "Incorrect" in dsl:
                fail(f"{name}: bad checksum")

        apic = disassemble("apic.dat", work)
        # 44 + two processor entries (ACPI_MP) + one I/O APIC + two overrides
        if field(apic, "Table Length") != 44 + 16 + 12 + 10 + 10:
            fail("MADT length")
        if len(re.findall(r"Subtable Type : 00 \[Processor Local APIC\]", apic)) != 2:
            fail("MADT: two processor entries expected with ACPI_MP")
        if [int(x, 16) for x in re.findall(r"Local Apic ID : ([0-9A-F]+)", apic)] != [0, 1]:
            fail("MADT: consecutive APIC ids expected")
        if field(apic, "Local Apic Address") != 0xFEE00000:
            fail("MADT local APIC address")
        if not re.search(r"Interrupt : 00000009\s*\n.*Flags \(decoded below\) : 000F", apic):
            fail("MADT: IRQ 9 override with flags 000F expected")

        facp = disassemble("facp.dat", work)
        checks = {"PM1 Control Block Length": 2, "GPE0 Block Length": 2, "C2 Latency": 101,
                  "C3 Latency": 1001, "Flags (decoded below)": 0x120, "PM1A Event Block Address": 0x400,
                  "PM1A Control Block Address": 0x404, "PM1 Event Block Length": 4,
                  "Table Length": 116, "Revision": 1}
        for label, want in checks.items():
            if field(facp, label) != want:
                fail(f"FADT {label}: {field(facp, label):#x}, expected {want:#x}")

        rsdt = disassemble("rsdt.dat", work)
        entries = re.findall(r"ACPI Table Address\s+\d+ : ([0-9A-F]+)", rsdt)
        # FADT, MADT, MCFG, HPET, the PCI host-bridge SSDT
        if field(rsdt, "Table Length") != 36 + 4 * 5 or len(entries) != 5:
            fail(f"RSDT list: {entries}")
        # iasl reads no RSDP from a file: its two checksums and fields here.
        rsdp = open(os.path.join(work, "rsdp.dat"), "rb").read()
        if (len(rsdp) != 36 or rsdp[:8] != b"RSD PTR " or sum(rsdp[:20]) % 256 or sum(rsdp) % 256
                or int.from_bytes(rsdp[16:20], "little") == 0 or rsdp[15] != 0):
            fail("RSDP")

        cases = [("TST1 5", 0x1234), ("TST1 6", 0xABCDEF01), ("TST2", 0x1000), ("TST3", 0x67890),
                 ("TST4", 5000), ("TST5", 0x100000), ("TST6", 0x11), ("TST7", 0x42),
                 ("TST8", 0x1234571D), ("TST9 3 3", 0), ("TST9 4 3", 1), ("TST9 2 3", 1),
                 ("TSTA", 4)]
        for command, want in cases:
            rc, out = run(["acpiexec", "-b", f"evaluate \\{command}", "aml_dsdt.aml"], work)
            m = re.search(r"\[Integer\] = ([0-9A-Fa-f]+)", out)
            if rc != 0 or not m or int(m.group(1), 16) != want:
                fail(f"acpiexec {command}: expected {want:#x}\n{out}")

        # The host-bridge _OSC: the PCI UUID keeps the controls OCFM allows;
        # a foreign UUID sets the unrecognised-UUID bit, no AML error.
        pci_uuid = "5B 4D DB 33 F7 1F 1C 40 96 57 74 41 C0 3D D7 66"
        other_uuid = "00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF"
        caps = "00 00 00 00 00 00 00 00 1F 00 00 00"
        for uuid, revision, want in [(pci_uuid, 1, "10 00 00 00 00 00 00 00 1D 00 00 00"),
                                     (pci_uuid, 2, "18 00 00 00 00 00 00 00 1D 00 00 00"),
                                     (other_uuid, 1, "04 00 00 00 00 00 00 00 1F 00 00 00")]:
            rc, out = run(["acpiexec", "-b", f"evaluate \\_SB.PCI0._OSC ({uuid}) {revision} 3 ({caps})",
                           "aml_dsdt.aml", "pci_ssdt.aml"], work)
            got = re.search(r"\[Buffer\] Length 0C =\s*0000:\s*((?:[0-9A-F]{2} ){12})", out)
            if rc != 0 or not got or got.group(1).strip() != want or re.search(r"AE_(?!OK)[A-Z_]+", out):
                fail(f"acpiexec _OSC {uuid} rev {revision}: expected {want}\n{out}")
    print("ok")


if __name__ == "__main__":
    main()
