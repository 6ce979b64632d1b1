#!/usr/bin/env python3
"""The ACPI tables a virtualized guest found, against acpica-tools: the ACPI
test guest prints every table it checked in hex on COM2 ("QVACPI hex <index>
<signature> <offset> <bytes>"); this rebuilds them from the boot test's log,
and each must disassemble under `iasl -d` without errors or bad checksums.
The disassembly must agree with what the guest printed: the FADT's PM1a
control block and SMI_CMD port, the MADT's length, the RSDT's entries, and
a \\_S5 object in the DSDT."""
import os
import re
import subprocess
import sys
import tempfile


def fail(msg):
    print("FAIL:", msg)
    sys.exit(1)


def read_tables(log):
    tables = {}
    for line in log.splitlines():
        m = re.match(r"QVACPI hex (\d+) (\S{4}) 0x([0-9A-F]{6}) ([0-9a-f]*)$", line.strip())
        if not m:
            continue
        index, sig, offset, data = int(m.group(1)), m.group(2), int(m.group(3), 16), bytes.fromhex(m.group(4))
        name, blob = tables.setdefault(index, (sig, bytearray()))
        if name != sig or offset != len(blob):
            fail(f"table {index} ({sig}): line at 0x{offset:X} out of order")
        blob.extend(data)
    if not re.search(r"^QVACPI hex end tables=%d\s*$" % len(tables), log, re.M):
        fail(f"the dump of {len(tables)} tables did not end")
    return tables


def disassemble(path, work):
    p = subprocess.run(["iasl", "-d", path], cwd=work, capture_output=True, text=True, timeout=120)
    out = p.stdout + p.stderr
    if p.returncode != 0 or re.search(r"\bError\b|Invalid checksum|Incorrect checksum|Invalid .*length", out, re.I):
        fail(f"iasl -d {os.path.basename(path)}:\n{out}")
    with open(os.path.splitext(path)[0] + ".dsl", errors="replace") as f:
        return f.read()


def field(dsl, label):
    m = re.search(r"\[[0-9A-F]{3}h \d{4}\s+\d+\]\s+" + re.escape(label) + r"\s*:\s*([0-9A-Fa-f]+)", dsl)
    if not m:
        fail(f"no field {label!r} in the disassembly")
    return int(m.group(1), 16)


def guest_value(log, pattern):
    m = re.search(pattern, log, re.M)
    if not m:
        fail(f"the guest did not print {pattern!r}")
    return int(m.group(1), 16)


def main():
    with open(sys.argv[1], errors="replace") as f:
        log = f.read().replace("\r", "")
    tables = read_tables(log)
    found = sorted(sig for sig, _ in tables.values())
    for needed in ["APIC", "DSDT", "FACP", "RSDT"]:
        if needed not in found:
            fail(f"no {needed} in the dump ({found})")
    with tempfile.TemporaryDirectory() as work:
        dsl = {}
        for index, (sig, blob) in sorted(tables.items()):
            if len(blob) < 4 or (sig != "FACS" and len(blob) != int.from_bytes(blob[4:8], "little")):
                fail(f"table {index} ({sig}): {len(blob)} bytes against its length field")
            path = os.path.join(work, f"t{index}_{sig.lower()}.dat")
            with open(path, "wb") as f:
                f.write(blob)
            dsl.setdefault(sig, disassemble(path, work))

        fadt = dsl["FACP"]
        if field(fadt, "PM1A Control Block Address") != guest_value(log, r"^QVACPI fadt .*pm1a_cnt=0x([0-9A-F]+)/"):
            fail("FADT PM1a control block differs from the guest's line")
        if field(fadt, "SMI Command Port") != guest_value(log, r"^QVACPI fadt .*smi_cmd=0x([0-9A-F]+) "):
            fail("FADT SMI_CMD differs from the guest's line")
        if field(fadt, "PM1 Control Block Length") != 2:
            fail("FADT PM1_CNT_LEN is not 2")
        if field(dsl["APIC"], "Table Length") != guest_value(log, r"^QVACPI table APIC at \S+ length=0x([0-9A-F]+) "):
            fail("MADT length differs from the guest's line")
        listed = len(re.findall(r"ACPI Table Address\s+\d+ : ", dsl["RSDT"]))
        if listed != len(re.findall(r"^QVACPI table (?!RSDT|DSDT)", log, re.M)):
            fail(f"RSDT lists {listed} tables, the guest walked another number")
        if not re.search(r"Name \(_S5, Package", dsl["DSDT"]):
            fail("no \\_S5 package in the DSDT")
    print(f"{len(tables)} tables disassembled: {' '.join(found)}")


if __name__ == "__main__":
    main()
