#!/usr/bin/env python3
"""Cost of a trapped port write under the monitor of a privileged OS: the
instructions the hypervisor executes for one write of its guest to a port it
does not own (the exit, the handler, the re-entry), per vendor path, against
a goal of at most 1,500.

The guest (tests/guests/benchguest.S, alone on one CPU with
tests/boot/modules/monitor_bench.cfg) times loops of port writes with RDTSC:
to its own UART (passed through) and to a port no OS owns (trapped). The
count is deterministic because the emulators' TSC advances once per executed
instruction:
  AMD-V  QEMU TCG -cpu EPYC,+svm,+npt,-hypervisor -icount shift=0
  VT-x   Bochs corei7_haswell_4770 (cpu: ips=..., clock: sync=none: the TSC
         is the instruction tick)
A loop of known length checks that claim first; the guest takes the least of
several rounds and subtracts the plain loop from the trapped one.

Not part of the test run. Usage (after a build):

    cmake --build build --target quorvane.elf qv_bench_guest
    tests/bench/monitor_bench.py [--build-dir build] [--path svm|vmx|both] [--goal 1500]

Exit status: 0 when every path measured meets the goal, 1 when one misses it
or could not be measured deterministically, 2 on a set-up error.
"""
import argparse
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
QVBOOT = os.path.join(SOURCE, "tests", "boot", "qvboot.py")
CONFIG = os.path.join(SOURCE, "tests", "boot", "modules", "monitor_bench.cfg")

RESULT = re.compile(r"QVBENCH trapped=(\d+) plain=(\d+) n=(\d+) per_write=(\d+)")
CALIB = re.compile(r"QVBENCH calib=(\d+) loop=(\d+)")
# The known loop's cycles may exceed its instructions by the few around it
# (RDTSC, the loop count's load); more means the TSC does not count instructions.
CALIB_SLACK = 8

# name: (label, qvboot arguments)
PATHS = {
    "svm": ("AMD-V (QEMU TCG, -icount shift=0)",
            ["--loader", "mb1", "--accel", "tcg", "--machine", "q35", "--memory", "512",
             "--cpu", "EPYC,+svm,+npt,-hypervisor", "--qemu-arg=-icount", "--qemu-arg=shift=0",
             "--timeout", "120"]),
    "vmx": ("VT-x (Bochs corei7_haswell_4770, TSC = instruction ticks)",
            ["--loader", "bochs", "--cpu", "corei7_haswell_4770", "--timeout", "600"]),
}


def run_path(name, build_dir):
    label, args = PATHS[name]
    work = os.path.join(build_dir, "boot-logs", "monitor_bench_" + name)
    cmd = [sys.executable, QVBOOT, "--name", "monitor_bench_" + name, "--work-dir", work,
           "--image", os.path.join(build_dir, "quorvane.elf"), "--build-dir", build_dir,
           "--cmdline", "serial=0x3F8 loglevel=3", "--module", CONFIG,
           "--module", os.path.join(build_dir, "tests", "guests", "benchguest.bin"),
           "--expect-on", "com2", "re:" + RESULT.pattern,
           "--reject", "Hypervisor boot failed."] + args
    done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    text = ""
    com2 = os.path.join(work, "com2.log")
    if os.path.exists(com2):
        with open(com2, "rb") as f:
            text = f.read().decode("latin-1")
    result, calib = RESULT.search(text), CALIB.search(text)
    if done.returncode != 0 or result is None or calib is None:
        sys.stdout.write(done.stdout.decode("latin-1", "replace"))
        return label, None
    return label, {"calib_cycles": int(calib.group(1)), "calib_instructions": int(calib.group(2)),
                   "trapped": int(result.group(1)), "plain": int(result.group(2)),
                   "writes": int(result.group(3)), "per_write": int(result.group(4))}


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build-dir", default=os.path.join(SOURCE, "build"))
    p.add_argument("--path", choices=("svm", "vmx", "both"), default="both")
    p.add_argument("--goal", type=int, default=1500, help="instructions per trapped write")
    opts = p.parse_args()
    build_dir = os.path.abspath(opts.build_dir)
    for needed in ("quorvane.elf", os.path.join("tests", "guests", "benchguest.bin")):
        if not os.path.exists(os.path.join(build_dir, needed)):
            print("monitor_bench: %s missing in %s (build quorvane.elf and qv_bench_guest)" % (needed, build_dir),
                  file=sys.stderr)
            return 2

    status = 0
    for name in (("svm", "vmx") if opts.path == "both" else (opts.path,)):
        label, r = run_path(name, build_dir)
        if r is None:
            print("%s: no result" % label)
            status = 1
            continue
        exact = r["calib_instructions"] <= r["calib_cycles"] <= r["calib_instructions"] + CALIB_SLACK
        verdict = "meets" if r["per_write"] <= opts.goal else "misses"
        print("%s:" % label)
        print("  known loop: %d instructions took %d TSC cycles (%s)" % (
            r["calib_instructions"], r["calib_cycles"],
            "the TSC counts instructions" if exact else "the TSC does NOT count instructions: not deterministic"))
        print("  %d writes: trapped %d, passed through %d" % (r["writes"], r["trapped"], r["plain"]))
        print("  per trapped write: %d instructions (goal at most %d: %s)" % (r["per_write"], opts.goal, verdict))
        if not exact or r["per_write"] > opts.goal:
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
