#!/usr/bin/env python3
"""Soak of Debian's memtest86+ as a virtualized OS: the boot of the
mb1_vm_memtest_svm test (tests/boot/modules/vm_memtest.cfg: memtest86+'s
64-bit image started through the virtual BIOS's Linux boot protocol on two
virtual CPUs in its default SMP mode, beside the native RTOS B, AMD-V under
QEMU TCG) run until memtest86+ has finished one whole pass of its tests,
with the boot test's checks: no error on memtest86+'s screen (COM2), RTOS
B's heartbeat, and none of the hypervisor's fatal lines.

Not part of the test run. Usage (after a build):

    cmake --build build --target quorvane.elf qv_mb_guests
    tests/bench/memtest_soak.py [--build-dir DIR] [--memory-mb MB] [--timeout S]

memtest86+ comes from Debian's package through tests/guests/memtest_guest.sh
(into BUILD/memtest-guest, fetched when missing). --memory-mb sets the PC's
memory (default 256, as the boot test); the VM has what RTOS B and the
hypervisor leave of it, and a pass takes longer the more that is. The logs stay in BUILD/boot-logs/memtest_soak/. Exit status 1 when the
pass did not end cleanly in time; the report gives the last test memtest86+
showed and its pass and error counts.
"""
import argparse
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
RUNNER = os.path.join(SOURCE, "tests", "boot", "qvboot.py")
CONFIG = os.path.join(SOURCE, "tests", "boot", "modules", "vm_memtest.cfg")
FETCH = os.path.join(SOURCE, "tests", "guests", "memtest_guest.sh")
sys.path.insert(0, os.path.dirname(RUNNER))
import qvboot  # noqa: E402  (the runner's own reading of a drawn screen)

def command(build_dir, memory_mb, timeout):
    guests = os.path.join(build_dir, "tests", "guests")
    return [sys.executable, RUNNER, "--loader", "mb1", "--image", os.path.join(build_dir, "quorvane.elf"),
            "--build-dir", build_dir, "--name", "memtest_soak", "--timeout", str(timeout),
            "--cmdline", "serial=0x3F8", "--smp", "4", "--memory", str(memory_mb), "--machine", "q35",
            "--cpu", "EPYC,+svm,+npt,-hypervisor", "--accel", "tcg",
            "--module", CONFIG,
            "--module", os.path.join(build_dir, "memtest-guest", "memtest.bin"),
            "--module", os.path.join(guests, "mbguest_nrlc.bin"),
            "--screen-on", "com2",
            "--expect", "/OS/1 Activating Virtualized Mode",
            "--expect-on", "com2", "re:SMP: 2T",
            "--expect-on", "com2", "re:Pass: +1 +Errors: 0",
            "--expect-on", "com3", "QVGUEST heartbeat 30",
            "--reject-on", "com2", "re:Errors: +[1-9]",
            "--reject", "Hypervisor boot failed.", "--reject", "ERR: ",
            "--reject", "Resetting PC.", "--reject", "Rebooting PC.", "--reject", "/OS/2 Halted"]


def screen_state(build_dir):
    path = os.path.join(build_dir, "boot-logs", "memtest_soak", "com2.log")
    try:
        data = open(path, "rb").read()
    except OSError:
        return "(no COM2 log)"
    lines = qvboot.strip_ansi(qvboot.SCREEN_ROW.sub(b"\n", data)).split("\n")
    tests = [line.strip() for line in lines if re.match(r"^ #\d+ ", line)]
    counts = [line for line in lines if "Errors:" in line]
    last_count = re.sub(r"\s+", " ", counts[-1].split("|")[-1]).strip() if counts else "no counts yet"
    return "%s; %s" % (tests[-1] if tests else "no test started", last_count)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build-dir", default=os.path.join(SOURCE, "build"))
    p.add_argument("--memory-mb", type=int, default=256, help="the emulated PC's memory")
    p.add_argument("--timeout", type=int, default=7200, help="seconds for the whole pass")
    opts = p.parse_args()
    build_dir = os.path.abspath(opts.build_dir)
    if not os.path.exists(os.path.join(build_dir, "memtest-guest", "memtest.bin")):
        subprocess.run([FETCH, os.path.join(build_dir, "memtest-guest")], check=True)
    result = subprocess.run(command(build_dir, opts.memory_mb, opts.timeout), stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    reason = next((line for line in result.stdout.splitlines() if line.startswith(("FAIL", "PASS"))), "")
    ok = result.returncode == 0
    print("memtest86+ pass with %d MB: %s%s" % (opts.memory_mb, "ok" if ok else "FAILED",
                                                "" if ok else " (" + reason + ")"))
    print("    " + screen_state(build_dir))
    print("%d passed, %d failed" % (1 if ok else 0, 0 if ok else 1))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
