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
    tests/bench/monitor_bench.py --profile [--build-dir build]

--profile runs the AMD-V path once more with QEMU's translation and
execution log limited to the functions of the monitor's objects (vmm/) and
lists the instructions per trapped write by function, the largest first:
where to cut when a path misses the goal.

Exit status: 0 when every path measured meets the goal, 1 when one misses it
or could not be measured deterministically, 2 on a set-up error.
"""
import argparse
import collections
import glob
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
# The monitor's exits by reason, logged when the guest has ended its OS.
EXITS = re.compile(r"/OS/\d+ CPU \d+ exits((?: \w+=\d+)+)")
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


def run_path(name, build_dir, extra=()):
    label, args = PATHS[name]
    work = os.path.join(build_dir, "boot-logs", "monitor_bench_" + name)
    cmd = [sys.executable, QVBOOT, "--name", "monitor_bench_" + name, "--work-dir", work,
           "--image", os.path.join(build_dir, "quorvane.elf"), "--build-dir", build_dir,
           "--cmdline", "serial=0x3F8 loglevel=3", "--module", CONFIG,
           "--module", os.path.join(build_dir, "tests", "guests", "benchguest.bin"),
           "--expect-on", "com2", "re:" + RESULT.pattern,
           "--reject", "Hypervisor boot failed."] + args + list(extra)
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
                   "writes": int(result.group(3)), "per_write": int(result.group(4)),
                   "exits": run_exits(name, build_dir)}


def run_exits(name, build_dir):
    """The monitor's exits by reason, from a second run of the guest that shows the log (the measured run
    keeps it quiet) and needs no instruction-exact TSC: {reason: count}, empty when not logged."""
    _, args = PATHS[name]
    args = [a for a in args if a not in ("--qemu-arg=-icount", "--qemu-arg=shift=0")]
    work = os.path.join(build_dir, "boot-logs", "monitor_bench_exits_" + name)
    cmd = [sys.executable, QVBOOT, "--name", "monitor_bench_exits_" + name, "--work-dir", work,
           "--image", os.path.join(build_dir, "quorvane.elf"), "--build-dir", build_dir,
           "--cmdline", "serial=0x3F8", "--module", CONFIG,
           "--module", os.path.join(build_dir, "tests", "guests", "benchguest.bin"),
           "--expect", "re:" + EXITS.pattern, "--reject", "Hypervisor boot failed."] + args
    subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    com1 = os.path.join(work, "com1.log")
    if not os.path.exists(com1):
        return {}
    with open(com1, "rb") as f:
        found = EXITS.search(f.read().decode("latin-1"))
    return {k: int(v) for k, v in (pair.split("=") for pair in found.group(1).split())} if found else {}


def symbols(path):
    """(address, size, name) of the text symbols path defines (size 0 when nm gives none)."""
    out = subprocess.run(["nm", "-S", "--defined-only", path],
                         stdout=subprocess.PIPE, universal_newlines=True).stdout
    found = []
    for line in out.splitlines():
        fields = line.split()
        if len(fields) == 4 and fields[2] in "tTW":
            found.append((int(fields[0], 16), int(fields[1], 16), fields[3]))
        elif len(fields) == 3 and fields[1] in "tTW":
            found.append((0, 0, fields[2]))
    return found


def monitor_ranges(build_dir):
    """The address ranges of the monitor's functions in the image, merged."""
    names = set()
    for obj in glob.glob(os.path.join(build_dir, "CMakeFiles", "qv_kernel_objs.dir", "vmm", "*.o")):
        names.update(name for _, _, name in symbols(obj))
    ranges = sorted((a, a + size) for a, size, name in symbols(os.path.join(build_dir, "quorvane.elf"))
                    if name in names and size != 0)
    merged = []
    for first, end in ranges:
        if merged and first <= merged[-1][1] + 64:
            merged[-1] = (merged[-1][0], max(end, merged[-1][1]))
        else:
            merged.append((first, end))
    return merged


TRACE = re.compile(r"^Trace \d+: \S+ \[[0-9a-f]+/([0-9a-f]+)/")


def profile(build_dir):
    ranges = monitor_ranges(build_dir)
    if not ranges:
        print("monitor_bench: no monitor objects under %s" % build_dir, file=sys.stderr)
        return 2
    log = os.path.join(build_dir, "boot-logs", "monitor_bench_profile.log")
    if os.path.exists(log):
        os.remove(log)
    extra = ["--qemu-arg=-d", "--qemu-arg=in_asm,exec,nochain", "--qemu-arg=-D", "--qemu-arg=" + log,
             "--qemu-arg=-dfilter", "--qemu-arg=" + ",".join("0x%x+0x%x" % (a, e - a) for a, e in ranges)]
    label, r = run_path("svm", build_dir, extra)
    if r is None or not os.path.exists(log):
        print("%s: no result" % label)
        return 1
    # Instructions per translated block (its last translation), executions
    # per block from the first port exit on (the set-up at boot before it
    # does not count).
    length, owner, runs = {}, {}, collections.Counter()
    block, count, name, started = None, 0, "?", False
    with open(log, errors="replace") as f:
        for line in f:
            if line.startswith("IN:"):
                if block is not None:
                    length[block] = count
                block, count, name = None, 0, line[3:].strip() or "?"
            elif line.startswith("0x") and ":" in line[:12]:
                if block is None:
                    block = int(line.split(":")[0], 16)
                    owner[block] = name
                count += 1
            else:
                m = TRACE.match(line)
                if m:
                    if block is not None:
                        length[block], block = count, None
                    pc = int(m.group(1), 16)
                    started = started or "ioioExit" in owner.get(pc, "")
                    if started:
                        runs[pc] += 1
    per_function = collections.Counter()
    for pc, times in runs.items():
        per_function[owner.get(pc, "?")] += length.get(pc, 0) * times
    exits = max((times for pc, times in runs.items() if "ioioExit" in owner.get(pc, "")), default=0)
    if exits == 0:
        print("%s: no port exit in the log" % label)
        return 1
    names = list(per_function)
    plain = subprocess.run(["c++filt"], input="\n".join(names), stdout=subprocess.PIPE,
                           universal_newlines=True).stdout.splitlines()
    print("%s: %d instructions per trapped write in all, %d port exits logged" % (label, r["per_write"], exits))
    print("  per write  function (the monitor's objects)")
    inside = 0
    for (name, total), shown in sorted(zip(per_function.items(), plain), key=lambda x: -x[0][1]):
        if total < exits:
            break
        inside += total
        print("  %9.1f  %s" % (total / exits, shown[:100]))
    print("  %9.1f  elsewhere (outside vmm/, the guest's own instructions)" % (r["per_write"] - inside / exits))
    return 0


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build-dir", default=os.path.join(SOURCE, "build"))
    p.add_argument("--path", choices=("svm", "vmx", "both"), default="both")
    p.add_argument("--goal", type=int, default=1500, help="instructions per trapped write")
    p.add_argument("--profile", action="store_true", help="instructions per trapped write by function (AMD-V)")
    opts = p.parse_args()
    build_dir = os.path.abspath(opts.build_dir)
    for needed in ("quorvane.elf", os.path.join("tests", "guests", "benchguest.bin")):
        if not os.path.exists(os.path.join(build_dir, needed)):
            print("monitor_bench: %s missing in %s (build quorvane.elf and qv_bench_guest)" % (needed, build_dir),
                  file=sys.stderr)
            return 2
    if opts.profile:
        return profile(build_dir)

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
        if r["exits"]:
            print("  monitor exits: %s" % " ".join("%s=%d" % kv for kv in r["exits"].items() if kv[1] != 0))
        if not exact or r["per_write"] > opts.goal:
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
