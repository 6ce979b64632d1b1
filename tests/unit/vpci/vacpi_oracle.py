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
        for fixture, _ in GENERATED:
            os.makedirs(os.path.join(work, fixture))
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
        for fixture, checks in GENERATED:
            check_generated(os.path.join(work, fixture), checks)
    print("ok")


PCI_UUID = "5B 4D DB 33 F7 1F 1C 40 96 57 74 41 C0 3D D7 66"
OTHER_UUID = "00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF"
DSM_UUID = "00 A4 04 40 7D 91 F2 4C B8 9C 79 B6 2F D5 56 65"
CAPS = "00 00 00 00 00 00 00 00 1F 00 00 00"


def evaluate(cwd, commands, tables=("dsdt.aml", "ssdt.aml")):
    rc, out = run(["acpiexec", "-b", ";".join(commands), *tables], cwd)
    if rc != 0 or re.search(r"AE_(?!OK)[A-Z_]+", out):
        fail(f"acpiexec {commands} in {cwd}:\n{out}")
    return out


def routing(out):
    """The (address, pin, source, line) entries of the last _PRT result."""
    last = out.rsplit("_PRT", 1)[-1]
    nums = [int(x, 16) for x in re.findall(r"\[Integer\] = ([0-9A-Fa-f]+)", last)]
    return [tuple(nums[i:i + 4]) for i in range(0, len(nums) - len(nums) % 4, 4)]


def check_generated(cwd, checks):
    os.makedirs(cwd, exist_ok=True)
    for name in ["rsdt.dat", "facp.dat", "apic.dat", "mcfg.dat", "hpet.dat"]:
        disassemble(name, cwd)
    dsl = disassemble("dsdt.dat", cwd)
    disassemble("ssdt.dat", cwd)
    for name in ["dsdt", "ssdt"]:
        os.replace(os.path.join(cwd, name + ".dat"), os.path.join(cwd, name + ".aml"))
    for needle in checks.get("dsl", []):
        if needle not in dsl:
            fail(f"{cwd}: {needle!r} missing from the DSDT disassembly")
    for needle in checks.get("no_dsl", []):
        if needle in dsl:
            fail(f"{cwd}: {needle!r} in the DSDT disassembly")
    for path, (pic, apic) in checks["prt"].items():
        got = routing(evaluate(cwd, [f"evaluate {path}._PRT"]))
        if got != pic:
            fail(f"{cwd} {path}._PRT in PIC mode: {got}, expected {pic}")
        got = routing(evaluate(cwd, ["evaluate \\_PIC 1", f"evaluate {path}._PRT"]))
        if got != apic:
            fail(f"{cwd} {path}._PRT in APIC mode: {got}, expected {apic}")
    for path, want in checks["crs"].items():
        out = evaluate(cwd, [f"evaluate {path}._CRS"])
        if not re.search(r"\[Buffer\] Length B6", out):
            fail(f"{cwd} {path}._CRS: 182-byte buffer expected\n{out}")
        rows = re.findall(r"^\s*[0-9A-F]{4}:\s*((?:[0-9A-F]{2} )+)", out.split("Length B6", 1)[1], re.M)
        data = bytes(int(x, 16) for x in " ".join(rows).split())
        for offset, width, value in want:
            got = int.from_bytes(data[offset:offset + width], "little")
            if got != value:
                fail(f"{cwd} {path}._CRS at {offset}: {got:#x}, expected {value:#x}")
    for uuid, want in [(PCI_UUID, "10 00 00 00 00 00 00 00 1D 00 00 00"),
                       (OTHER_UUID, "04 00 00 00 00 00 00 00 1F 00 00 00")]:
        out = evaluate(cwd, [f"evaluate \\_SB.PCI0._OSC ({uuid}) 1 3 ({CAPS})"])
        got = re.search(r"\[Buffer\] Length 0C =\s*0000:\s*((?:[0-9A-F]{2} ){12})", out)
        if not got or got.group(1).strip() != want:
            fail(f"{cwd} _OSC {uuid}: expected {want}\n{out}")
    for sleep in checks.get("sleep", ["_S5"]):
        out = evaluate(cwd, [f"evaluate \\{sleep}"])
        nums = [int(x, 16) for x in re.findall(r"\[Integer\] = ([0-9A-Fa-f]+)", out)]
        if nums != [int(sleep[2]), 0, 0, 0]:
            fail(f"{cwd} {sleep}: {nums}\n{out}")
    for command, want in checks.get("integers", []):
        out = evaluate(cwd, [command])
        nums = [int(x, 16) for x in re.findall(r"\[Integer\] = ([0-9A-Fa-f]+)", out)]
        if nums != want:
            fail(f"{cwd} {command}: {nums}, expected {want}\n{out}")
    smbus = checks.get("smbus")
    if smbus is None:
        if os.path.exists(os.path.join(cwd, "smbus_ssdt.dat")):
            fail(f"{cwd}: an SMBus SSDT without an SMBus controller")
        return
    disassemble("smbus_ssdt.dat", cwd)
    os.replace(os.path.join(cwd, "smbus_ssdt.dat"), os.path.join(cwd, "smbus_ssdt.aml"))
    for command, want in smbus:
        out = evaluate(cwd, [command], ("dsdt.aml", "ssdt.aml", "smbus_ssdt.aml"))
        nums = [int(x, 16) for x in re.findall(r"\[Integer\] = ([0-9A-Fa-f]+)", out.rsplit("Evaluating", 1)[-1])]
        if nums[:len(want)] != want:
            fail(f"{cwd} {command}: {nums}, expected {want} first\n{out}")


GENERATED = [
    ("gen1", {
        "prt": {"\\_SB.PCI0": ([(0x2FFFF, 0, 0, 11), (0x3FFFF, 1, 0, 10)],
                                [(0x2FFFF, 0, 0, 16), (0x3FFFF, 1, 0, 19)])},
        "crs": {"\\_SB.PCI0": [(8, 2, 0), (10, 2, 0xFF), (92, 4, 0x7FFE0000), (96, 4, 0xFFFFFFFF),
                                (164, 4, 0xE0000000), (168, 4, 0xE3FFFFFF)]},
        "dsl": ["Device (D001)", "Device (D003)", "Name (_UID, Zero)"],
        "no_dsl": ["BAT0", "_S4", "HVSM"],
    }),
    ("gen2", {
        "prt": {"\\_SB.PCI0": ([(0x1FFFF, 0, 0, 11), (0x4FFFF, 2, 0, 9)],
                                [(0x1FFFF, 0, 0, 16), (0x4FFFF, 2, 0, 18)]),
                "\\_SB.PCI0.D002": ([(0xFFFF, 0, 0, 10), (0xFFFF, 1, 0, 5)],
                                     [(0xFFFF, 0, 0, 20), (0xFFFF, 1, 0, 21)]),
                "\\_SB.PCI1": ([(0xFFFF, 0, 0, 7)], [(0xFFFF, 0, 0, 22)])},
        "crs": {"\\_SB.PCI0": [(8, 2, 0), (10, 2, 0x7F), (14, 2, 0x80), (92, 4, 0xFD000000),
                                (96, 4, 0xFEBFFFFF), (122, 8, 0x800000000), (130, 8, 0x8001FFFFF),
                                (164, 4, 0xE0000000), (168, 4, 0xE7FFFFFF)],
                "\\_SB.PCI1": [(8, 2, 0x80), (10, 2, 0xFF), (92, 4, 0xFC000000), (96, 4, 0xFC0FFFFF),
                                (164, 4, 0xE8000000), (176, 4, 0x8000000)]},
        "dsl": ["Device (D002)", "Name (_UID, 0x80)"],
        "no_dsl": ["Device (D005)", "_UID, Zero"],
    }),
    ("gen3", {
        "prt": {"\\_SB.PCI0": ([(0x2FFFF, 0, 0, 11), (0x3FFFF, 1, 0, 10)],
                                [(0x2FFFF, 0, 0, 16), (0x3FFFF, 1, 0, 19)])},
        "crs": {"\\_SB.PCI0": [(10, 2, 0xFF)]},
        "dsl": ["Device (BAT0)", "Device (AC)", "Device (TPM2)", "SystemIO, 0x00000066", "_L01",
                "Device (PS2K)", "Device (PS2M)", "Device (COM1)", "Device (COM2)", "Device (LPT1)",
                "Device (SMB0)", "Name (UGLY, 0x0000EFA0)", "Device (TPM)", "IRQNoFlags ()",
                "Interrupt (ResourceConsumer, Edge, ActiveLow, Shared, ,, )", "Method (BCMP, 3",
                "Method (_DSM, 4", "Device (OD00)", "Method (_DOS, 1",
                "Device (BUR0)", "IRQ (Edge, ActiveHigh, Shared, )"],
        "sleep": ["_S4", "_S5"],
        # NBST starts with the host's _BST; _BST returns what the exchange
        # block held before it signals (zero under acpiexec's memory).
        "integers": [("evaluate \\_SB.BAT0.NBST", [1, 1500, 40000, 12000]),
                     ("evaluate \\_SB.BAT0._BST", [0, 0, 0, 0]),
                     ("evaluate \\_SB.BAT0._BIF", [1, 50000, 48000, 1, 11100, 5000, 200, 10, 10]),
                     ("evaluate \\_SB.AC._PSR", [0]),
                     ("evaluate \\_SB.TPM2._STA", [0x0F]),
                     ("evaluate \\_SB.PCI0.SMB0.UGLY", [0xEFA0]),
                     ("evaluate \\_SB.PCI0.D002._DOD", [0x80010100]),
                     ("evaluate \\_SB.PCI0.D002.OD00._BCL", [100, 50, 10]),
                     ("evaluate \\_SB.PCI0.D002.OD00._BCM 0x0A;evaluate \\_SB.PCI0.D002.OD00._BQC", [10]),
                     (f"evaluate \\_SB.PCI0.D002._DSM ({DSM_UUID}) 0x300 0x18 (00 00 00 00 00 00)", [0x12345678]),
                     (f"evaluate \\_SB.PCI0.D002._DSM ({DSM_UUID}) 0x300 0x10 (00 00 40 00 00 00)", [0x80000001]),
                     (f"evaluate \\_SB.PCI0.D002._DSM ({DSM_UUID}) 0x301 0x18 (00 00 00 00 00 00)", [0x80000002]),
                     (f"evaluate \\_SB.PCI0.D002._DSM ({OTHER_UUID}) 0x300 0x18 (00 00 00 00 00 00)", [0x80000002])],
        # The SMBus interface over SMB0: a protocol it does not serve, the
        # controller's information, a block write over 16 bytes.
        "smbus": [("evaluate \\_SB.SMBR 1 0x50 0", [0x19] + [0] * 17),
                  ("evaluate \\_SB.SMBW 0x0A 0x50 0 0x11 0", [0x12]),
                  ("evaluate \\_SB.PCI0.SMB0._SBI", [0x10])],
    }),
]


if __name__ == "__main__":
    main()
